// How a canvas routes operations, and the commands that create and remove views and animations.

#include <utility>

#include "render/animation/frames_animation.h"
#include "render/canvas/canvas.h"
#include "render/views/filtered_views.h"
#include "render/views/image_view.h"
#include "render/views/particle_view.h"

namespace avcore {
namespace {

using enum OperationType;

// Null if the command creates no view.
std::shared_ptr<View> MakeView(const RenderOperation& command) {
  switch (command.type_) {
    case kCanvasCmdCreateCameraView:
      return std::make_shared<CameraView>(command.id_, command.layer_);
    case kCanvasCmdCreateBasicView:
      return std::make_shared<BasicView>(command.id_, command.layer_);
    case kCanvasCmdCreatePlayerView:
      return std::make_shared<PlayerView2>(command.id_, command.layer_);
    case kCanvasCmdCreateVideoView:
      return std::make_shared<VideoView>(command.id_, command.layer_);
    case kCanvasCmdCreateParticleView:
      return std::make_shared<ParticleView>(command.id_, command.layer_);
    case kCanvasCmdCreateImageView:
      return std::make_shared<ImageView>(command.id_, command.layer_);
    case kCanvasCmdCreateAdaptView:
      return std::make_shared<AdaptView>(command.id_, command.layer_);
    default:
      return nullptr;
  }
}

// This is a range test, so it rests on the order of the enumerators in OperationType: whatever
// lies between the two named ones counts as adding an animation.
bool AddsAnimation(OperationType type) {
  return type >= kCanvasCmdAddDelAnimation && type <= kCanvasCmdAddDisplayAnimation;
}

std::shared_ptr<Animation> MakeAnimation(RenderOperation& command) {
  switch (command.type_) {
    case kCanvasCmdAddFramesAnimation:
      return std::make_shared<FramesAnimation>(command);
    case kCanvasCmdAddDisplayAnimation:
      return std::make_shared<DisplayAnimation>(command);
    // A type inside the range of AddsAnimation that has no case above ends up here as a
    // DelAnimation, so a new enumerator in that range needs its own case.
    default:
      return std::make_shared<DelAnimation>(command);
  }
}

}  // namespace

void Canvas::applyPendingOperations() {
  for (RenderOperation& operation : pending_.TakeAll()) sendOperation(std::move(operation));
}

RenderResult Canvas::sendOperation(RenderOperation operation) {
  if (operation.IsViewMessage()) {
    // The locked pointer keeps the view alive while it handles the message. If the target is gone,
    // the message falls through to runCommand.
    if (const auto view = objects_.FindView(operation.target_id_).lock()) {
      return view->handleOperation(operation);
    }
  }
  return runCommand(operation);
}

// The result tells only whether the type is known: kNotHandled also comes back after a command
// that ran, and after one whose target was not found.
RenderResult Canvas::runCommand(RenderOperation& command) {
  if (auto view = MakeView(command)) {
    placeView(std::move(view));
  } else if (AddsAnimation(command.type_)) {
    if (const auto target = objects_.FindView(command.target_id_).lock()) {
      addAnimation(MakeAnimation(command), target);
    }
  } else if (command.type_ == kCanvasCmdDestroyView) {
    destroyView(command.id_, command.layer_);
  } else if (command.type_ == kCanvasCmdRemoveAnimation) {
    removeAnimation(command.id_, command.target_id_);
  } else if (command.type_ == kCanvasCmdStopAnimation) {
    // Here target_id_ names the animation itself, while for kCanvasCmdRemoveAnimation it names the
    // view and id_ the animation. A stopped animation stays registered in objects_.
    if (const auto animation = objects_.FindAnimation(command.target_id_).lock()) {
      animation->Cancel();
    }
  } else if (command.type_ != kCanvasCmdIgnored) {
    return RenderResult::kUnknownType;
  }
  return RenderResult::kNotHandled;
}

void Canvas::placeView(std::shared_ptr<View> view) {
  view->setShaderTable(&shader_table_);
  // A view with an id of 0 or less is still drawn with its layer, but is not registered, so no
  // later command can reach it by id.
  if (view->id() > 0) objects_.AddView(view->id(), view);

  std::unique_ptr<ViewGroup>& group = layers_[view->layer()];
  if (!group) {
    group = std::make_unique<ViewGroup>(0, 0);
    // Visibility is set only when the group is made; later views on the layer leave it as it is.
    group->setVisible(view->layer() < kFirstHiddenLayer);
    group->setShaderTable(&shader_table_);
  }
  group->addChild(std::move(view));
}

void Canvas::destroyView(int id, int layer) {
  if (objects_.FindView(id).expired()) return;
  objects_.RemoveView(id);
  if (ViewGroup* group = findLayer(layer)) {
    group->removeChild(id);
    // An emptied group is dropped, so the next view on this layer gets a new group with the
    // initial visibility.
    if (group->childCount() == 0) layers_.erase(layer);
  }
}

void Canvas::addAnimation(std::shared_ptr<Animation> animation,
                          const std::shared_ptr<View>& target) {
  if (animation->id() != 0) {
    objects_.AddAnimation(animation->id(), animation);
    animation->SetObjectMap(&objects_);
  }
  // The view is bound before the engine receives the animation, because the pointer is moved away
  // on the next line.
  animation->BindView(target);
  anim_engine_.AddAnimation(std::move(animation));
}

void Canvas::removeAnimation(int id, int view_id) {
  // Once the view is gone, the animation is neither cancelled nor unregistered here.
  if (objects_.FindView(view_id).expired()) return;
  if (const auto animation = objects_.FindAnimation(id).lock()) {
    animation->Cancel();
    objects_.RemoveAnimation(id);
  }
}

}  // namespace avcore
