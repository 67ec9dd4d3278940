// Effect package parsing: "material.json" into a node tree, a colour lookup and makeup parts.

#include "effects/media/media_ai_sticker.h"

#include <rapidjson/error/en.h>

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/string_format.h"
#include "effects/base/log.h"
#include "effects/components/mask_components.h"
#include "effects/components/sticker_components.h"
#include "effects/media/package_json.h"

namespace bellis {
namespace {

namespace pj = package_json;

// Turns a package directory into a MaterialInfo. Parse checks and reads the description, then
// walks its modules in file order and hands each to the reader for its kind: a StickerBuilder
// makes one node per sticker, a makeup module becomes a list entry and a lookup module fills the
// lut fields. Picture names pass two gates before they are kept, first a check of the text alone,
// then one of the resolved path. A refused name is dropped with its reason left in a problem text,
// while the other modules go on. The stickers and makeup parts of one Parse share one
// PackagePictures.
constexpr int kMakeupParts = kMakeupPartCount;
// The hand part for "hand_rig"; the "part" number of the package is not used for that type.
constexpr int kHandRigPart = 5;
constexpr double kPi = 3.14159265358979323846;

// Where a fixed-anchor sticker sits in the viewport, by its "part"; later parts anchor at 0, 0.
constexpr std::array<Vec2, 9> kAnchorPoints = {{
    {0.5f, 0.5f},
    {0.0f, 1.0f},
    {0.0f, 0.0f},
    {1.0f, 1.0f},
    {1.0f, 0.0f},
    {1.0f, 0.5f},
    {0.0f, 0.5f},
    {0.5f, 0.0f},
    {0.5f, 1.0f},
}};

// "Kind.index": the kind and the base-10 index after the first dot; -1 without a dot or when
// the text after it is not a whole number that fits.
std::pair<std::string, int> SplitModuleName(const std::string& name) {
  // "BeautyMakeup.3" gives {"BeautyMakeup", 3} and "Sticker" gives {"Sticker", -1}. Only the first
  // dot splits, so "A.1.2" leaves "1.2" as digits and gives -1.
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return {name, -1};
  const std::string_view digits = std::string_view(name).substr(dot + 1);
  int index = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // from_chars succeeds on a leading number and stops there: for "3x" it stores 3 and points at
  // the "x", so the end must be checked as well. A minus sign is accepted, so "Kind.-2" gives -2
  // and callers have to test the range.
  if (error != std::errc() || end != digits.data() + digits.size()) index = -1;
  return {name.substr(0, dot), index};
}

// The picture names of "images" that stay inside the package, joined to its directory, and for
// those that do not, their names with the reason.
struct PackageImageList {
  // Accepted pictures in the order of the package, which is the order in which they reach
  // SetImages.
  std::vector<std::string> paths;
  // One readable reason per refused name; ParseMakeup shows the first, and stickers pass the whole
  // list to their GifComponent.
  std::vector<std::string> refused;
};

// Tests each name as text first and asks the file system only about names that pass. `directory`
// must end in "/", since names are simply appended to it.
PackageImageList PackageImages(const rapidjson::Value& module, const std::string& directory) {
  PackageImageList list;
  const rapidjson::Value* images = pj::Array(module, "images");
  // Without an "images" array both lists stay empty, so the caller sees neither pictures nor a
  // refusal.
  if (images == nullptr) return list;
  for (const rapidjson::Value& image : images->GetArray()) {
    if (!image.IsString()) continue;
    // Built with the explicit length, because a JSON string may hold an escaped NUL. Built from
    // the pointer alone, the name would end at that NUL and the NUL test below could never find
    // one.
    const std::string name(image.GetString(), image.GetStringLength());
    const bool named_inside = MediaAISticker::IsNameInsidePackage(name);
    std::string unresolved;
    // `unresolved` stays empty both when the text check fails and when the path resolves to a
    // place outside; it is filled only when resolving fails. The message below tells the three
    // cases apart by testing named_inside first and `unresolved` second.
    if (!named_inside ||
        !MediaAISticker::StaysInsidePackage(directory, directory + name, &unresolved)) {
      // A name that cannot be shown is still said to be refused, so that the package does not
      // read as naming no pictures.
      if (name.size() > MediaAISticker::kMaxNameLength) {
        BELLIS_LOGW("MediaAISticker skips an image of a name of %zu characters", name.size());
        list.refused.push_back("a picture has a name longer than " +
                               std::to_string(MediaAISticker::kMaxNameLength) + " characters");
      } else if (name.find('\0') != std::string::npos) {
        BELLIS_LOGW("MediaAISticker skips an image whose name holds a NUL character");
        list.refused.push_back("a picture's name holds a NUL character");
      } else if (name.empty()) {
        BELLIS_LOGW("MediaAISticker skips an image of an empty name");
        list.refused.push_back("a picture has an empty name");
      } else {
        BELLIS_LOGW("MediaAISticker skips image outside the package:%s", name.c_str());
        list.refused.push_back(rtc::ShownText(name) +
                               (!named_inside        ? " names a place out of the package"
                                : unresolved.empty() ? " is a link out of the package"
                                                     : ": " + unresolved));
      }
      continue;
    }
    list.paths.push_back(directory + name);
  }
  return list;
}

// A name from the package in quotes, as it may be shown: one that is too long or holds a NUL is
// left out, and any other is shown as outside text is.
std::string Quoted(const std::string& name) {
  // The length is tested before the text is used, so an overlong name is never copied into a
  // message.
  if (name.size() > MediaAISticker::kMaxNameLength || name.find('\0') != std::string::npos) {
    return "(a name not shown)";
  }
  return '"' + rtc::ShownText(name) + '"';
}

// Removes the component that GetComponent<T> finds, and does nothing when there is none.
template <class T>
void RemoveComponentOf(Node& node) {
  if (SharedRef<T> found = node.GetComponent<T>()) node.RemoveComponent(found);
}

// The component of kind T on the node, made and added when there is none.
template <class T, class... Args>
SharedRef<T> FindOrAdd(Node& node, Engine* engine, Args&&... args) {
  SharedRef<T> found = node.GetComponent<T>();
  // The extra arguments serve only to make a new component; one that is found keeps what it was
  // made with, so callers apply their settings to the returned reference afterwards.
  if (!found) {
    found = MakeRef<T>(engine, std::forward<Args>(args)...);
    node.AddComponent(found);
  }
  return found;
}

// Builds the node of one sticker module. It keeps references to the engine handle, directory,
// camera and picture store rather than copies, so it must not outlive the arguments it was made
// with; ParseSticker uses it as a temporary within one statement.
class StickerBuilder {
 public:
  StickerBuilder(Engine* engine, const std::shared_ptr<algorithm::AlgEngine>& alg_engine,
                 const std::string& directory, const SharedRef<Camera>& camera,
                 const SharedRef<PackagePictures>& pictures, std::string* problem)
      : engine_(engine),
        alg_engine_(alg_engine),
        directory_(directory),
        camera_(camera),
        pictures_(pictures),
        problem_(problem) {}

  // The node, gif_ and animation_ are made before the Apply steps because those use them without a
  // null check. The order of the steps matters too: "play" comes after the frames so that its
  // "fps" is set last, and "trigger" comes before "start" because ApplyStart adds a trigger only
  // when the node has none.
  SharedRef<Node> Build(const rapidjson::Value& module) {
    node_ = MakeRef<Node>(engine_, 0);
    id_ = pj::String(module, "id").value_or("");
    node_->SetName(id_);
    gif_ = GifComponent::Create(engine_);
    // Set before ApplyFrames hands over the picture paths, so that the component already has the
    // shared store when it receives them.
    gif_->SetPackagePictures(pictures_);
    node_->AddComponent(gif_);
    animation_ = MakeRef<GifAnimationComponent>(engine_);
    node_->AddComponent(animation_);

    ApplyTransform(module);
    ApplyFrames(module);
    if (const rapidjson::Value* play = pj::Object(module, "play")) ApplyPlay(*play);
    if (const rapidjson::Value* follow = pj::Object(module, "follow")) ApplyFollow(*follow);
    if (const rapidjson::Value* trigger = pj::Object(module, "trigger")) ApplyTrigger(*trigger);
    if (const rapidjson::Value* start = pj::Object(module, "start")) ApplyStart(*start);
    if (const rapidjson::Value* end = pj::Object(module, "end")) ApplyEnd(*end);

    // Without a trigger nothing else would start the animation. ApplyTrigger and ApplyStart may
    // have called Start already, when they met a pair that GetTriggerType does not know.
    if (!node_->GetComponent<TriggerComponent>()) animation_->Start();
    // A sticker that waits for its trigger shows nothing until the trigger starts it.
    if (animation_->GetPhase() == GifAnimationComponent::Phase::kIdle) node_->SetVisible(false);
    return node_;
  }

 private:
  void ApplyTransform(const rapidjson::Value& module) {
    if (const auto position = pj::Numbers<2>(module, "position")) {
      node_->SetPosition({(*position)[0], (*position)[1], 0});
    }
    // A key that is absent leaves the node's own default in place, here and in the other optional
    // reads of this class.
    if (const auto opacity = pj::Int(module, "opacity")) {
      node_->opacity = static_cast<uint8_t>(*opacity);
    }
    if (const auto rotation = pj::Int(module, "rotation")) {
      // The package gives whole degrees. The remainder keeps the sign, so 450 becomes 90, about
      // 1.571 radians, and -450 becomes -90.
      const double radians = (*rotation % 360) * kPi / 180;
      node_->SetRotation({0, 0, 1}, static_cast<float>(radians));
    }
    if (const rapidjson::Value* animation = pj::Object(module, "animation")) {
      if (SharedRef<FiniteTimeComponent> action =
              MediaAISticker::ParseAction(*animation, engine_)) {
        // Looked up by the base type, so that an earlier timed action of whatever derived kind
        // gives way to the new one. It is removed only once the new action has been built; a
        // faulty "animation" changes nothing.
        RemoveComponentOf<FiniteTimeComponent>(*node_);
        node_->AddComponent(action);
      }
    }
    if (const auto scale = pj::Numbers<2>(module, "scale")) {
      node_->SetScale({(*scale)[0], (*scale)[1], 0});
    }
    if (const auto z_order = pj::Int(module, "zorder")) node_->SetLocalZOrder(*z_order);
  }

  void ApplyFrames(const rapidjson::Value& module) {
    if (const auto fps = pj::Int(module, "fps")) gif_->SetFrameRate(static_cast<uint8_t>(*fps));
    if (const auto blend = pj::Int(module, "blendtype")) gif_->SetBlendType(*blend, 0);
    if (const auto segment = pj::Int(module, "segment")) {
      // 1 adds the mask, another number takes an existing one away, and a missing key changes
      // nothing.
      if (*segment == 1) {
        node_->AddComponent(MakeRef<SegmentMaskComponent>(engine_, alg_engine_));
      } else if (SharedRef<SegmentMaskComponent> mask =
                     node_->GetComponent<SegmentMaskComponent>()) {
        // Disabled first, while it is still attached to the node.
        mask->SetEnabled(false);
        node_->RemoveComponent(mask);
      }
    }
    // Asks for the key and not for an array: "images" of another kind still calls SetImages, with
    // an empty list, whereas a module without the key leaves the component untouched.
    if (pj::Has(module, "images")) {
      PackageImageList images = PackageImages(module, directory_);
      gif_->SetImages(images.paths);
      // Passed on apart from the accepted paths, so that the component can tell pictures that were
      // refused from pictures that were not named.
      gif_->SetRefusedImages(std::move(images.refused));
    }
  }

  void ApplyPlay(const rapidjson::Value& play) {
    // Replaces the frame rate that ApplyFrames took from the module itself: with 15 there and 24
    // here, 24 is the last one set.
    if (const auto fps = pj::Int(play, "fps")) gif_->SetFrameRate(static_cast<uint8_t>(*fps));
    // "times" and "duration" exclude each other: only the key that matches the type is read, and
    // another type sets neither.
    const std::string type = pj::String(play, "type").value_or("");
    if (type == "times") {
      if (const auto times = pj::Int(play, "times")) gif_->SetPlayTimes(*times);
    } else if (type == "duration") {
      if (const auto duration = pj::Number(play, "duration")) gif_->SetPlayDuration(*duration);
    }
  }

  // A sticker follows one thing at most, so each known type first removes the follow components of
  // the other two. FindOrAdd then reuses a component of the wanted kind if the node has one.
  void ApplyFollow(const rapidjson::Value& follow) {
    const uint8_t part = static_cast<uint8_t>(pj::Uint(follow, "part").value_or(0));
    // Kept as an optional so that the last branch can tell a type that was given but is unknown
    // from one that is absent; the latter is no fault and stays silent.
    const std::optional<std::string> named = pj::String(follow, "type");
    const std::string type = named.value_or("");
    if (type == "face_rig") {
      RemoveComponentOf<AnchorFollowComponent>(*node_);
      RemoveComponentOf<HandRigFollowComponent>(*node_);
      FindOrAdd<FaceRigFollowComponent>(*node_, engine_, alg_engine_)->SetFacePart(part, 1.0f);
    } else if (type == "hand_rig") {
      RemoveComponentOf<AnchorFollowComponent>(*node_);
      RemoveComponentOf<FaceRigFollowComponent>(*node_);
      FindOrAdd<HandRigFollowComponent>(*node_, engine_, alg_engine_)->SetHandPart(kHandRigPart);
    } else if (type == "fixed_anchor") {
      RemoveComponentOf<FaceRigFollowComponent>(*node_);
      RemoveComponentOf<HandRigFollowComponent>(*node_);
      SharedRef<AnchorFollowComponent> anchor = FindOrAdd<AnchorFollowComponent>(*node_, engine_);
      anchor->SetCamera(camera_);
      // Part 3 gives {1, 1}, and a missing "part" counts as 0 and gives {0.5, 0.5}. The table ends
      // at 8, so the size test keeps part 9 and above from reading past it.
      const Vec2 point = part < kAnchorPoints.size() ? kAnchorPoints[part] : Vec2{0, 0};
      anchor->SetAnchor(point.x, point.y);
      if (const auto fit_mode = pj::Uint(follow, "fitMode")) {
        anchor->SetFitMode(static_cast<int>(*fit_mode));
      }
    } else if (named) {
      // It follows nothing, and is drawn where it lies in the frame, as a sticker without
      // "follow" is; but a type that is none of these is a fault of the package, which is said.
      const std::string said = "its sticker " + Quoted(id_) + " follows " + Quoted(type) +
                               R"(, which is none of "face_rig", "hand_rig" and "fixed_anchor")";
      BELLIS_LOGW("MediaAISticker: %s", said.c_str());
      // Parse hands the same text to each sticker it builds, so the empty test keeps the first
      // problem of the package and later ones are only logged.
      if (problem_ != nullptr && problem_->empty()) *problem_ = said;
    }
  }

  void ApplyTrigger(const rapidjson::Value& trigger) {
    const std::string type = pj::String(trigger, "triggerType").value_or("");
    const std::string name = pj::String(trigger, "triggerName").value_or("");
    // A trigger needs both halves of its name. With one missing nothing is added here, and
    // ApplyStart or the end of Build decides how the animation begins.
    if (type.empty() || name.empty()) return;
    const int32_t kind = MediaAISticker::GetTriggerType(type, name);
    if (kind == kTriggerNone) {
      // An unknown pair starts the sticker at once; a trigger of kind kTriggerNone is not added.
      animation_->Start();
      return;
    }
    AddTrigger(kind);
    BELLIS_LOGD("Add Trigger triggerType:%s triggerName:%s", type.c_str(), name.c_str());
  }

  void ApplyStart(const rapidjson::Value& start) {
    const std::string type = pj::String(start, "actionType").value_or("");
    const std::string name = pj::String(start, "action").value_or("");
    if (!type.empty() && !name.empty()) {
      const int32_t kind = MediaAISticker::GetTriggerType(type, name);
      if (kind == kTriggerNone) {
        animation_->Start();
      } else if (!node_->GetComponent<TriggerComponent>()) {
        AddTrigger(kind);
        BELLIS_LOGD("Add Trigger actionType:%s action:%s", type.c_str(), name.c_str());
      }
    }
    // Built whatever became of the trigger above. A "start" without an "animation" gives null and
    // so ends in the warning, although its trigger may have been added.
    SharedRef<FiniteTimeComponent> action = BuildAction(start);
    if (action) {
      animation_->SetEntranceAction(action);
    } else {
      BELLIS_LOGW("EntranceAction add failed!");
    }
  }

  void ApplyEnd(const rapidjson::Value& end) {
    SharedRef<FiniteTimeComponent> action = BuildAction(end);
    if (action) {
      animation_->SetExitAction(action);
    } else {
      BELLIS_LOGW("ExitAction add failed!");
    }
  }

  SharedRef<FiniteTimeComponent> BuildAction(const rapidjson::Value& holder) {
    const rapidjson::Value* animation = pj::Object(holder, "animation");
    // Null both when there is no "animation" object and when ParseAction could build nothing from
    // it; callers treat the two alike.
    return animation == nullptr ? nullptr : MediaAISticker::ParseAction(*animation, engine_);
  }

  void AddTrigger(int32_t kind) {
    auto trigger = MakeRef<ActionTrigger>(engine_, alg_engine_, kind);
    auto component = MakeRef<TriggerComponent>(engine_);
    component->AddTrigger(trigger);
    node_->AddComponent(component);
  }

  Engine* engine_;
  const std::shared_ptr<algorithm::AlgEngine>& alg_engine_;
  const std::string& directory_;
  const SharedRef<Camera>& camera_;
  const SharedRef<PackagePictures>& pictures_;
  // May be null, and may already hold the problem of an earlier sticker, so it is written only
  // when it is present and empty.
  std::string* const problem_;
  std::string id_;
  SharedRef<Node> node_;
  SharedRef<GifComponent> gif_;
  SharedRef<GifAnimationComponent> animation_;
};

}  // namespace

bool MediaAISticker::IsNameInsidePackage(const std::string& name) {
  // An empty name is refused because joining it would yield the package directory itself. A
  // leading "/" marks an absolute path.
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '/') return false;
  // C file calls end a path at its first NUL, so a name holding one could be checked as one path
  // and opened as another.
  if (name.find('\0') != std::string::npos) return false;
  size_t begin = 0;
  // Runs while begin <= size, so that the empty piece after a trailing slash is visited too; the
  // last piece sets begin to size + 1 and ends the loop. Whole elements are compared: "a/../b" is
  // refused at its second piece, while "a..b" passes.
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    if (std::string_view(name).substr(begin, end - begin) == "..") return false;
    begin = end + 1;
  }
  return true;
}

bool MediaAISticker::StaysInsidePackage(const std::string& directory, const std::string& path,
                                        std::string* why) {
  namespace fs = std::filesystem;
  if (why != nullptr) why->clear();
  std::error_code error;
  // Captures `error` by reference, so the message is that of the resolving call made last.
  const auto unresolved = [&error, why] {
    if (why != nullptr) *why = error.message();
    return false;
  };
  // Directory and path are both resolved, so that a package which itself lies behind a symbolic
  // link still matches its own files. weakly_canonical resolves the part of a path that exists and
  // appends the rest, so a missing file is not an error here.
  const fs::path root = fs::weakly_canonical(fs::path(directory) / ".", error);
  if (error) return unresolved();
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return unresolved();
  // Element by element, so that "pack" does not hold "package/x".
  auto inside = resolved.begin();
  for (const fs::path& part : root) {
    // A path that ends in a separator has an empty last element, which would match no real name.
    if (part.empty()) continue;
    // For the root "/data/pack", the path "/data/package/x" agrees on "/" and "data" and fails at
    // "pack" against "package". A resolved path that is shorter than the root runs out first and
    // fails as well. In both cases `why` stays empty.
    if (inside == resolved.end() || *inside != part) return false;
    ++inside;
  }
  return true;
}

// Fills `description` as it goes: the early failures leave root and pictures unset, though the
// type may have been written by then. Once the module count has passed, the result is true, and
// single modules report through the log and the problem texts.
bool MediaAISticker::Parse(Engine* engine, const std::shared_ptr<algorithm::AlgEngine>& alg_engine,
                           std::string directory, MaterialInfo& description,
                           const SharedRef<Camera>& camera, std::string* why) {
  auto fail = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  if (directory.empty()) return fail("the folder is not named");
  // Done once here on the function's own copy; all later joins append a name directly and rely on
  // this slash.
  if (directory.back() != '/') directory += '/';
  const std::string file = directory + "material.json";
  std::string unresolved;
  // The description itself may be a link, so it is tested before it is read, just like the
  // pictures.
  if (!StaysInsidePackage(directory, file, &unresolved)) {
    if (!unresolved.empty()) {
      BELLIS_LOGW("MediaAISticker cannot resolve the description %s: %s", file.c_str(),
                  unresolved.c_str());
      if (why != nullptr) *why = "its material.json: " + unresolved;
      return false;
    }
    BELLIS_LOGW("MediaAISticker skips a description outside the package:%s", file.c_str());
    return fail("its material.json is a link out of the package");
  }
  std::string refusal;
  // ReadText gives an empty text for a failed read, and `refusal` then carries its reason if it
  // has one.
  const std::string text = engine->GetFileUtil()->ReadText(file, &refusal);
  if (text.empty()) {
    BELLIS_LOGW("MediaAISticker file empty:%s", file.c_str());
    if (why != nullptr) {
      *why = "its material.json is " + (refusal.empty() ? "missing or empty" : refusal);
    }
    return false;
  }
  // Iterative parsing: a deeply nested hostile file cannot exhaust the stack.
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) {
    BELLIS_LOGW("MediaAISticker parser error:%s", file.c_str());
    return fail("its material.json is not a JSON object");
  }

  // An unknown or missing type is not an error; description.type then keeps the value the caller
  // gave it.
  const std::string type = pj::String(document, "type").value_or("");
  if (type == "filter") {
    description.type = kMaterialFilter;
  } else if (type == "sticker") {
    description.type = kMaterialSticker;
  } else if (type == "effect") {
    description.type = kMaterialEffect;
  }

  // Points into `document`, as does each module below, so the document has to live until the loop
  // is done.
  const rapidjson::Value* modules = pj::Array(document, "modules");
  if (modules == nullptr || modules->Empty()) {
    BELLIS_LOGW("MediaAI sticker is empty!");
    return fail("its material.json lists no modules");
  }
  // Tested before a node is made: 256 modules are accepted and 257 refuse the whole package.
  if (modules->Size() > kMaxModules) {
    BELLIS_LOGW("MediaAISticker %s: %u modules, above the limit of %zu", file.c_str(),
                modules->Size(), kMaxModules);
    if (why != nullptr) {
      *why = "its material.json lists more than the limit of " + std::to_string(kMaxModules) +
             " modules";
    }
    return false;
  }

  description.root = MakeRef<Node>(engine, 0);
  description.root->SetName(directory);
  // One store per package, also kept in the description, so that the size limit counts the
  // pictures of its stickers and makeup parts together.
  const auto pictures = MakeRef<PackagePictures>(engine);
  description.pictures = pictures;
  for (const rapidjson::Value& module : modules->GetArray()) {
    const std::optional<std::string> name = pj::String(module, "module");
    // A module without a name, or of a kind that none of the branches knows, is passed over
    // without failing the package.
    if (!name) continue;
    const auto [kind, index] = SplitModuleName(*name);
    if (kind == "BeautyMakeup") {
      // Also catches the -1 of a name without a usable index, such as plain "BeautyMakeup".
      if (index < 0 || index >= kMakeupParts) {
        BELLIS_LOGE("MediaAI Resource Error: can't find makeup submodule!");
        continue;
      }
      MaterialMakeupInfo makeup;
      makeup.part = index;
      ParseMakeup(engine, module, makeup, directory, pictures);
      // Added even when none of its pictures could be used; `makeup.problem` may then hold the
      // reason.
      description.makeups.push_back(std::move(makeup));
    } else if (kind == "ColorFilter") {
      // Each lookup module takes the place of the one before, its problem too.
      description.lutProblem.clear();
      description.lutPath.clear();
      std::string name;
      // On refusal `name` stays empty and lutProblem holds the reason, which is why the step below
      // can simply go on to the next module.
      ParseColorFilter(module, description.lutIntensity, name, &description.lutProblem);
      // Without a name the package's own folder would be read as the lookup.
      if (name.empty()) continue;
      description.lutPath = directory + name;
      std::string unresolved;
      if (!StaysInsidePackage(directory, description.lutPath, &unresolved)) {
        const bool shown = name.size() <= kMaxNameLength;
        // Empty means that the path did resolve and lies outside; otherwise the text is the file
        // system's own reason.
        if (unresolved.empty()) {
          BELLIS_LOGW("MediaAISticker skips lookup outside the package:%s",
                      description.lutPath.c_str());
          description.lutProblem =
              "its lookup was refused: " + (shown ? rtc::ShownText(name) + " " : "") +
              "is a link out of the package";
        } else {
          BELLIS_LOGW("MediaAISticker cannot resolve the lookup %s: %s",
                      description.lutPath.c_str(), unresolved.c_str());
          description.lutProblem =
              "its lookup was refused: " + (shown ? rtc::ShownText(name) + ": " : "") + unresolved;
        }
        // lutPath is filled before the test, so it has to be emptied here; after the loop a path
        // that is set has passed both checks.
        description.lutPath.clear();
      }
    } else if (kind == "Sticker") {
      description.root->AddChild(ParseSticker(engine, alg_engine, module, directory, camera,
                                              pictures, &description.descriptionProblem));
    }
  }
  return true;
}

SharedRef<Node> MediaAISticker::ParseSticker(
    Engine* engine, const std::shared_ptr<algorithm::AlgEngine>& alg_engine,
    const rapidjson::Value& module, const std::string& directory, const SharedRef<Camera>& camera,
    const SharedRef<PackagePictures>& pictures, std::string* problem) {
  return StickerBuilder(engine, alg_engine, directory, camera, pictures, problem).Build(module);
}

void MediaAISticker::ParseColorFilter(const rapidjson::Value& module, float& intensity,
                                      std::string& lut_path, std::string* refusal) {
  const auto refuse = [refusal](const std::string& why) {
    if (refusal != nullptr) *refusal = "its lookup was refused: " + why;
  };
  if (const auto path = pj::String(module, "path")) {
    // The branches after this one only find out why the name failed: empty, too long, holding a
    // NUL, and what remains is absolute or has a ".." element. The length comes before the
    // branches that handle the name's text.
    if (IsNameInsidePackage(*path)) {
      lut_path = *path;
    } else if (path->empty()) {
      BELLIS_LOGW("MediaAISticker skips a lookup of an empty name");
      refuse("its name is empty");
    } else if (path->size() > kMaxNameLength) {
      BELLIS_LOGW("MediaAISticker skips a lookup of a name of %zu characters", path->size());
      if (refusal != nullptr) {
        *refusal = "its lookup was refused: its name is longer than " +
                   std::to_string(kMaxNameLength) + " characters";
      }
    } else if (path->find('\0') != std::string::npos) {
      BELLIS_LOGW("MediaAISticker skips a lookup whose name holds a NUL character");
      refuse("its name holds a NUL character");
    } else {
      BELLIS_LOGW("MediaAISticker skips lookup outside the package:%s", path->c_str());
      refuse(rtc::ShownText(*path) + " names a place out of the package");
    }
  } else if (refusal != nullptr) {
    *refusal = pj::Has(module, "path") ? "its lookup's \"path\" is not text"
                                       : "its lookup names no picture";
  }
  // Read even when the path was refused; without the key the caller's value stays.
  if (const auto value = pj::Number(module, "intensity")) intensity = *value;
}

void MediaAISticker::ParseMakeup(Engine* engine, const rapidjson::Value& module,
                                 MaterialMakeupInfo& makeup, const std::string& directory,
                                 const SharedRef<PackagePictures>& pictures) {
  auto component = MakeRef<MakeupGifComponent>(engine);
  component->SetPackagePictures(pictures);
  if (const auto fps = pj::Int(module, "fps")) {
    component->SetFrameRate(static_cast<uint8_t>(*fps));
  }
  PackageImageList images = PackageImages(module, directory);
  if (!images.paths.empty()) {
    // The qualified call runs GifComponent's own SetImages, whatever MakeupGifComponent declares
    // under that name.
    component->GifComponent::SetImages(images.paths);
    // Handed over only when there is a picture to show; otherwise makeup.component stays as the
    // caller left it and the new component is released on return.
    makeup.component = component;
  } else if (!images.refused.empty()) {
    makeup.problem = "its makeup's pictures were refused: " + images.refused.front();
  }
  // The key has a capital T here, while stickers use "blendtype"; JSON keys are compared exactly,
  // so the two spellings are not interchangeable.
  if (const auto blend = pj::Int(module, "blendType")) makeup.blendType = *blend;
  if (const auto alpha = pj::Number(module, "womanMakeupAlpha")) makeup.womanMakeupAlpha = *alpha;
  if (const auto alpha = pj::Number(module, "manMakeupAlpha")) makeup.manMakeupAlpha = *alpha;
}

}  // namespace bellis
