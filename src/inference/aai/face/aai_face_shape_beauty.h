// Face shape beautification: turns a face's 106 landmarks and 21 adjustment strengths into a
// deformation mesh that a renderer draws over the camera image. 59 shape points taken from the
// landmarks (three of them forehead points derived here) are moved by small geometric
// adjustments in a frame aligned with the head's roll, and the movement is spread over a regular
// grid by a Gaussian radial-basis warp. One context per algorithm instance and thread.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AAI_FACE_SHAPE_ADJUSTMENTS = 21,
  AAI_FACE_SHAPE_POINTS = 59,
  AAI_FACE_SHAPE_ANCHOR = 20,  // shape point of landmark 43, the head frame's origin
  AAI_FACE_SHAPE_ROOM = 128,   // (x, y) pairs of each point array
  AAI_FACE_SHAPE_LANDMARKS = 109,
};

// Indices of the adjustments.
enum {
  AAI_SHAPE_CUT_CHEEK = 0,
  AAI_SHAPE_CUT_FACE = 1,
  AAI_SHAPE_THIN_FACE = 2,
  AAI_SHAPE_LONG_FACE = 3,
  AAI_SHAPE_LOWER_JAW = 4,
  AAI_SHAPE_THIN_JAW = 5,
  AAI_SHAPE_THIN_MANDIBLE = 6,
  AAI_SHAPE_BIG_EYE = 7,
  AAI_SHAPE_EYE_ANGLE1 = 8,
  AAI_SHAPE_EYE_ANGLE2 = 9,
  AAI_SHAPE_CANTHUS = 10,
  AAI_SHAPE_THIN_NOSE = 11,
  AAI_SHAPE_NOSEWING = 12,
  AAI_SHAPE_NASAL_HEIGHT = 13,
  AAI_SHAPE_MOUTH_WIDTH = 14,
  AAI_SHAPE_PHILTRUM = 15,
  AAI_SHAPE_MOUTH_HIGH = 16,
  AAI_SHAPE_HAIR_LINE = 17,
  AAI_SHAPE_SMILE = 18,
  AAI_SHAPE_CANTHUS1 = 19,
  AAI_SHAPE_EYE_TD_ANGLE = 20,
};

// One adjustment on the 59 shape points (head frame, pixels). Returns 0.
typedef int32_t (*aai_face_shape_adjust_fn)(float* points, int32_t count, const float* strength,
                                            const float* pose);

typedef struct aai_face_shape_adjustment {
  float lowest;  // declared range, not enforced
  float highest;
  aai_face_shape_adjust_fn function;
} aai_face_shape_adjustment;

typedef struct aai_face_shape_beauty_context {
  float source_points[2 * AAI_FACE_SHAPE_ROOM];
  float shaped_points[2 * AAI_FACE_SHAPE_ROOM];
  float face_rect[4];  // x, y, width, height
  float landmarks[2 * AAI_FACE_SHAPE_ROOM];
  float* vertices;    // (x, y), vertex_count
  float* tex_coords;  // (u, v), vertex_count
  aai_matrix tex_grid;
  aai_matrix vertex_grid;
  int32_t vertex_count;
  int32_t triangle_count;
  int16_t* indices;  // 3 per triangle
  int32_t shape_index[AAI_FACE_SHAPE_LANDMARKS];
  int32_t landmark_count;
  int32_t extra_count;
  float rotation[4];  // forward: cos, sin, -sin, cos
  float inverse[4];   // cos, -sin, sin, cos
  float rotation3[9];
  int32_t shape_point_count;
  float centre[2];
  int32_t columns;
  int32_t rows;
  float margin_x;
  float margin_y;
  float strengths[AAI_FACE_SHAPE_ADJUSTMENTS];
  uint8_t enabled[AAI_FACE_SHAPE_ADJUSTMENTS];
  aai_face_shape_adjustment adjustments[AAI_FACE_SHAPE_ADJUSTMENTS];
} aai_face_shape_beauty_context;

// Null when columns or rows are below 2, the mesh would need more vertices than 16-bit indices
// reach, or memory runs out.
aai_face_shape_beauty_context* aai_create_face_shape_beauty_context(int32_t columns, int32_t rows);
int32_t aai_destroy_face_shape_beauty_context(aai_face_shape_beauty_context** context);
int32_t aai_face_shape_beauty_set_strength(int32_t index, aai_face_shape_beauty_context* context,
                                           float value);
int32_t aai_face_shape_beauty_set_enabled(int32_t index, uint8_t flag,
                                          aai_face_shape_beauty_context* context);
// The declared range of an adjustment's strength (which the adjustments themselves do not
// enforce); 1 for an index outside 0-20.
int32_t aai_face_shape_beauty_declared_range(int32_t index, float* lowest, float* highest);
int32_t aai_face_shape_beauty_set_params(aai_face_shape_beauty_context* context,
                                         const float* strengths, const uint8_t* enabled);
// The 59 shape points of a face (landmarks as fractions of the image), in pixels in the head
// frame, not yet adjusted; the pose's pitch and yaw are set to 0.
int32_t aai_face_shape_beauty_compute_points(float** out, const float* landmarks, float* pose,
                                             int32_t width, int32_t height,
                                             aai_face_shape_beauty_context* context);
// Runs every enabled adjustment, in index order, on the caller's 59 points.
int32_t aai_face_shape_beauty_apply_adjustments(float* points, const float* pose,
                                                aai_face_shape_beauty_context* context);
// The whole flow; the outputs point into the context until the next call. 0; 1 for bad
// arguments; the warp's status when it fails.
int32_t aai_face_shape_beauty_process(float** vertices, float** tex_coords, int16_t** indices,
                                      int32_t* vertex_count, int32_t* triangle_count,
                                      const float* landmarks, float* pose, int32_t width,
                                      int32_t height, aai_face_shape_beauty_context* context);
int32_t aai_face_shape_anchor_point_index(void);
int32_t aai_face_shape_point_count(void);

#ifdef __cplusplus
}  // extern "C"
#endif
