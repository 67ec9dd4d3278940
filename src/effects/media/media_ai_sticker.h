// Reads an effect package: a directory holding "material.json" and the pictures it names. The
// package is downloaded, so every value of the file is checked for its kind and range; a picture
// name that is absolute, climbs out with ".." or is a link out is skipped, and the package's
// pictures share one store with a limit on their size. Actions nest at most
// kMaxActionDepth deep. Runs on its caller's thread (the frame thread); the objects it makes
// become visible only when the caller attaches the returned root.

#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "effects/base/ref.h"
#include "effects/components/package_pictures.h"
#include "effects/components/trigger_components.h"
#include "effects/media/material_info.h"
#include "effects/scene/actions.h"
#include "effects/scene/camera.h"
#include "effects/scene/engine.h"
#include "effects/scene/node.h"
#include "vision/framework/alg_engine.h"

namespace bellis {

class MediaAISticker {
 public:
  // The deepest nesting of group actions that is built; deeper ones build nothing.
  static constexpr int kMaxActionDepth = 64;
  // Longer picture names are skipped.
  static constexpr size_t kMaxNameLength = 1024;
  // A description listing more modules is refused: each sticker draws with GL state of its own,
  // so that a few megabytes of modules could otherwise take gigabytes and seconds a frame.
  static constexpr size_t kMaxModules = 256;

  // Fills `description` from `directory` + "material.json". True when the file was read and
  // parsed and its module list is neither empty nor above kMaxModules, whatever happened to
  // single modules; otherwise `why`, when given, says which failed.
  static bool Parse(Engine* engine, const std::shared_ptr<algorithm::AlgEngine>& alg_engine,
                    std::string directory, MaterialInfo& description,
                    const SharedRef<Camera>& camera, std::string* why = nullptr);

  // One "Sticker" module as a node; never null. `directory` ends in "/"; its pictures load
  // through the package's store. What of the module was not taken is said in `problem`, when
  // given and still empty ("its sticker "ID" follows "hand", which is none of ...").
  static SharedRef<Node> ParseSticker(Engine* engine,
                                      const std::shared_ptr<algorithm::AlgEngine>& alg_engine,
                                      const rapidjson::Value& module, const std::string& directory,
                                      const SharedRef<Camera>& camera,
                                      const SharedRef<PackagePictures>& pictures,
                                      std::string* problem = nullptr);

  // A "ColorFilter" module: its "path" (not yet joined to the directory) and "intensity". A path
  // that names a place out of the package, an empty one or one that is not text, is not taken,
  // nor is a module without one; `refusal`, when given, then says why.
  static void ParseColorFilter(const rapidjson::Value& module, float& intensity,
                               std::string& lut_path, std::string* refusal = nullptr);

  // A "BeautyMakeup" module into `makeup`, whose part is already set; its pictures load through
  // the package's store.
  static void ParseMakeup(Engine* engine, const rapidjson::Value& module,
                          MaterialMakeupInfo& makeup, const std::string& directory,
                          const SharedRef<PackagePictures>& pictures);

  // An action object as a tree of timed actions; null when nothing could be built.
  static SharedRef<FiniteTimeComponent> ParseAction(const rapidjson::Value& action, Engine* engine);

  // The trigger kind of a (type, name) pair of a package; kTriggerNone when unknown.
  static int32_t GetTriggerType(const std::string& type, const std::string& name);
  // The package's name of a trigger kind ("FACE_APPEAR"); empty for kTriggerNone and others.
  static std::string_view GetTriggerName(int32_t kind);

  // True for a relative name that stays inside the package directory.
  static bool IsNameInsidePackage(const std::string& name);
  // True when `path` lies inside `directory`, symbolic links resolved, so that a link in a
  // package cannot lead to a file outside it. A path that does not exist is judged by its name.
  // False too when the file system cannot resolve either (a name too long, a folder that cannot
  // be searched); then `why`, when given, holds the file system's reason, else it is emptied.
  static bool StaysInsidePackage(const std::string& directory, const std::string& path,
                                 std::string* why = nullptr);

 private:
  static SharedRef<FiniteTimeComponent> ParseAction(const rapidjson::Value& action, Engine* engine,
                                                    int depth);
  // "Sequene" and "Spawn": their "actionList", children that build nothing left out.
  static SharedRef<FiniteTimeComponent> ParseGroupAction(const rapidjson::Value& action,
                                                         const std::string& kind, Engine* engine,
                                                         int depth);
  // "Repeat": exactly one child, "repeatNum" times or for ever.
  static SharedRef<FiniteTimeComponent> ParseRepeatAction(const rapidjson::Value& action,
                                                          Engine* engine, int depth);
};

}  // namespace bellis
