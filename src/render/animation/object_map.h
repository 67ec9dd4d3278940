#pragma once

#include <map>
#include <memory>

namespace avcore {

class Animation;
class View;

// Finds a canvas's views and animations by id, without keeping them alive. The first object added
// under an id holds it until it is removed. GL thread only.
class ObjectMap {
 public:
  void AddView(int id, std::weak_ptr<View> view);
  void RemoveView(int id);
  std::weak_ptr<View> FindView(int id) const;

  void AddAnimation(int id, std::weak_ptr<Animation> animation);
  void RemoveAnimation(int id);
  std::weak_ptr<Animation> FindAnimation(int id) const;

 private:
  std::map<int, std::weak_ptr<View>> views_;
  std::map<int, std::weak_ptr<Animation>> animations_;
};

}  // namespace avcore
