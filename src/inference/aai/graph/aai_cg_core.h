// The aai computation graph: the spine on which the face, landmark and hand models build their
// networks in code. A model creates a graph, adds every edge between numbered nodes, orders the
// graph, binds each node (data nodes carry the caller's tensors, operator nodes their parameter
// records), prepares it once and runs it once per frame, reading the output tensors of chosen
// nodes. The graph computes nothing itself: it keeps the node lists, the execution order, one
// record per node and a table of 41 operator types, and calls each operator's entries in order.
//
// Everything runs on the caller's thread. A graph holds no lock and starts no thread (`threads`
// is only handed on to the convolution nodes); one graph must not be used from two threads at
// once, different graphs share nothing. Statuses: 0 success, 1 bad arguments, 2 allocation
// failure or a missing tensor, 4 not supported, 32 a cycle.
//
// Operator libraries implement the five entries of an `aai_op_entry` and reach the graph's
// fields directly; every node record they allocate starts with its int32 operator type, which
// is how the graph tells the records apart.
#pragma once

#include <stdint.h>

#include "inference/aai/toolkit/tensor.h"
#include "inference/aai/toolkit/vector.h"

#ifdef __cplusplus
extern "C" {
#endif

// Operator types: the rows of the operator table. Types without a name have no operator.
enum {
  AAI_OP_INPUT = 0,         // data node: a tensor the caller fills before every run
  AAI_OP_DATA = 1,          // data node that no operator reads
  AAI_OP_CONSTANT = 2,      // data node: weights, biases, constant operands
  AAI_OP_CONV = 3,          // convolution, one group
  AAI_OP_DWCONV = 4,        // depthwise convolution
  AAI_OP_PWCONV = 5,        // pointwise (1x1) convolution
  AAI_OP_DILCONV = 7,       // dilated convolution
  AAI_OP_DECONV = 8,        // transposed convolution
  AAI_OP_CONST_ADD = 9,     // node output plus a constant tensor
  AAI_OP_BN1D = 10,         // per-element batch normalisation
  AAI_OP_BN2D = 11,         // per-channel batch normalisation
  AAI_OP_CONV_ACT = 12,     // convolution with activation
  AAI_OP_CONV_BN_ACT = 13,  // convolution with batch normalisation and activation
  AAI_OP_SIGMOID = 15,
  AAI_OP_RELU = 16,
  AAI_OP_RELU6 = 20,
  AAI_OP_HSWISH = 21,
  AAI_OP_MAXPOOL = 22,
  AAI_OP_AVGPOOL = 23,
  AAI_OP_SOFTMAX = 24,
  AAI_OP_LINEAR = 25,  // fully-connected layer
  AAI_OP_ADD = 27,     // sum of two node outputs
  AAI_OP_MUL = 28,     // product of two node outputs
  AAI_OP_RESIZE = 30,
  AAI_OP_AFFINE = 31,  // affine resampling
  AAI_OP_RESHAPE = 32,
  AAI_OP_CONCAT = 33,
  AAI_OP_CHANNEL_SLICE = 34,
  AAI_OP_CHANNEL_GATHER = 35,
  AAI_OP_TYPE_COUNT = 41,  // rows of the operator table
};

// Backend codes of a graph and of its nodes.
enum { AAI_BACKEND_CPU = 0, AAI_BACKEND_METAL = 3 };

// Convolution algorithms of a graph: direct kernels, channel-blocked kernels over the weight
// pack, packed plan. A node copies the graph's value when it is bound.
enum { AAI_CONV_DIRECT = 0, AAI_CONV_BLOCKED = 1, AAI_CONV_PACKED = 2 };

// Graph statuses beyond the toolkit's: the execution order found a cycle.
enum { AAI_RET_ERR_CYCLE = 32 };

// Defaults of a graph created without settings.
enum { AAI_CG_DEFAULT_NODE_CAPACITY = 256, AAI_CG_DEFAULT_THREADS = 1 };
// The most threads the networks hand to their graphs; a caller's count is clamped to 1..this.
enum { AAI_CG_MAX_THREADS = 16 };

typedef struct aai_computation_graph aai_computation_graph;
typedef struct aai_metal_backend aai_metal_backend;  // the GPU backend's record, opaque here

// Creation settings, caller-owned and read once by aai_create_computation_graph.
typedef struct aai_computation_graph_config {
  int32_t node_capacity;  // one more than the largest node id that edges may name
  int32_t threads;        // handed to the convolution nodes; starts no thread
  int32_t use_gpu;        // nonzero asks for the GPU backend
  void* metal_context;    // the GPU context of the detector, may be null
  int32_t fixed_point;    // 1 asks for the 16-bit fixed-point CPU kernels
} aai_computation_graph_config;

// What the caller passes to aai_bind_node_operator for one node.
typedef struct aai_node_desc {
  int32_t type;        // AAI_OP_*
  aai_tensor* tensor;  // data nodes only; stays the caller's
  int32_t input_flag;  // data nodes only; 1 on the tensor filled before every run; kept, not read
} aai_node_desc;

// The record of a data node (types 0, 1, 2). Destroying the graph frees the record, never the
// tensor.
typedef struct aai_data_node {
  int32_t type;
  aai_tensor* tensor;
  int32_t input_flag;
} aai_data_node;

// An operator's run: everything it needs is in its node record.
typedef int32_t (*aai_cg_run_fn)(void* record);

// One row of the operator table. A slot may be null; a type without an operator has all five.
typedef struct aai_op_entry {
  // Allocates the zeroed node record, copies what it needs of the parameters and of the graph's
  // settings, stores the record in records[id] and its run in run_table[id]. 0; 1 for missing
  // parameters it needs; 2 when the record cannot be allocated.
  int32_t (*bind)(aai_computation_graph* graph, int32_t id, const void* params);
  // Resolves the inputs, creates the output tensor, converts weights, builds plans and GPU
  // layers, reads and writes fixed-point shifts. 0 or the failing status.
  int32_t (*prepare)(aai_computation_graph* graph, int32_t id);
  // Releases what the record owns, frees it and clears *record. 0; 1 for a null address or
  // record.
  int32_t (*destroy)(void** record);
  // The node's output tensor, or null when the node has no record of a type it handles.
  aai_tensor* (*output)(aai_computation_graph* graph, int32_t id);
  // The same as `output` where filled; the graph never calls it.
  aai_tensor* (*extra)(aai_computation_graph* graph, int32_t id);
} aai_op_entry;

// The graph record, allocated zeroed and owned by the caller through the handle.
struct aai_computation_graph {
  int32_t node_capacity;
  aai_vector* nodes;          // distinct int32 ids named by edges, in order of first appearance
  void** records;             // n entries by id: data node, operator record, or null (unbound)
  int32_t* order;             // n entries: the execution order
  int32_t* bound;             // n flags by id, 1 once the node is bound
  aai_vector** successors;    // node_capacity vectors of int32, in edge order
  aai_vector** predecessors;  // node_capacity vectors of int32; an operator's inputs, in order
  aai_cg_run_fn* run_table;   // n entries by id
  aai_op_entry* op_table;     // AAI_OP_TYPE_COUNT rows
  int32_t threads;
  int32_t conv_algorithm;            // AAI_CONV_*, default AAI_CONV_PACKED
  int32_t backend;                   // AAI_BACKEND_*
  aai_metal_backend* metal_backend;  // null on the CPU
  int32_t fixed_point;               // 1 for fixed-point CPU computation; 0 on the GPU
  int32_t* shift_table;              // one shift per node id; owned once installed
  // Bookkeeping of this implementation, not part of the contract above.
  int32_t node_slots;     // entries of order and bound (the count when they were sized)
  int32_t order_count;    // entries of order filled by the last ordering
  int32_t record_slots;   // entries of records and run_table
  int32_t prepare_state;  // 0 never prepared, 1 prepared, 2 a prepare failed
};

// Creates a graph (null settings: 256 nodes, 1 thread, float CPU). Prints one backend line.
// Null when an allocation fails.
aai_computation_graph* aai_create_computation_graph(const aai_computation_graph_config* config);
// Clears *graph, then releases the lists, the node records (operators through their destroy),
// the shift table and the GPU backend record. 0; 2 for a null address or graph.
int32_t aai_destroy_computation_graph(aai_computation_graph** graph);
// Sets the algorithm of convolution nodes bound afterwards. 0; 1 for a null graph or a value
// other than 0, 1, 2 (the previous value is kept).
int32_t aai_set_conv_algorithm(aai_computation_graph* graph, int32_t algorithm);
// The backend code; 0 for a null graph.
int32_t aai_get_inference_backend(const aai_computation_graph* graph);
// Installs the shift table, an aai_malloc block with one shift per node id; the graph owns it
// from then on (a second call replaces the pointer and leaves the first table to its caller).
// 0; 1 when either is null. A fixed-point graph cannot be prepared without one.
int32_t aai_set_fixed_point_shifts(aai_computation_graph* graph, int32_t* shifts);
// The GPU backend record or null (also for a null graph). Two names, one behaviour.
aai_metal_backend* aai_get_metal_backend(const aai_computation_graph* graph);
aai_metal_backend* aai_get_metal_backend_alias(const aai_computation_graph* graph);
// Adds the edge from -> to. 0; 1 for a null graph, a negative id (reported), an id not below
// node_capacity (silent), or a new node once nodes are bound.
int32_t aai_add_inference_edge(aai_computation_graph* graph, int32_t from, int32_t to);
// Orders the nodes (Kahn's algorithm, first-in-first-out ready queue). 0; 1 for a null graph or
// when an id is not below the node count (ids must be 0..n-1); 2 when memory runs out; 32 for a
// cycle, `order` then holding only the nodes outside it.
int32_t aai_cg_topological_order(aai_computation_graph* graph);
// Binds a node once. Data node types make their record here; other types call their row's
// bind. 0, or 1 (null graph or descriptor, unknown or already bound id, graph not ordered).
int32_t aai_bind_node_operator(aai_computation_graph* graph, int32_t id, const aai_node_desc* desc,
                               const void* params);
// Prepares every node in order, once. 1 for a null graph, a second call, an unordered graph,
// an unbound node or a fixed-point graph without shift table; else the first operator failure.
int32_t aai_prepare_inference_computation(aai_computation_graph* graph);
// Runs every operator node in order. 1 for a null graph or one not prepared successfully; else
// the first operator failure.
int32_t aai_run_inference_computation(aai_computation_graph* graph);
// The output tensor of a node: null (reported) for a null graph, an id out of range or an
// unbound id; null (silent) for a data node.
aai_tensor* aai_get_node_output_tensor(aai_computation_graph* graph, int32_t id);

// Process-wide operator rows supplied by operator libraries that live outside this one (the
// convolution operators). A graph takes the registered rows when it is created, over the rows
// of its own operators, and a registered row of a type it has no operator for when a node of
// that type is bound. 0; 1 for a type outside 0..40, a data node type or a null row. Safe from
// any thread; register before binding the nodes that use the rows.
int32_t aai_cg_register_operator(int32_t type, const aai_op_entry* row);

#ifdef __cplusplus
}  // extern "C"
#endif
