/*
 * Keeps two id tables, for views and for animations, behind the same three templates, so the same
 * number may stand for one of each.
 */
#include "render/animation/object_map.h"

#include <utility>

#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "VideoRender";

template <typename T>
using Table = std::map<int, std::weak_ptr<T>>;

// emplace leaves an existing entry alone, even when its object has died, so an id must be removed
// before it can be used again.
template <typename T>
void Add(Table<T>& table, int id, std::weak_ptr<T> object) {
  if (!table.emplace(id, std::move(object)).second)
    NEXO_LOGF(LS_WARNING, kTag, "video render vid has id %d", id);
}

template <typename T>
void Remove(Table<T>& table, int id) {
  if (table.erase(id) != 0) NEXO_LOGF(LS_WARNING, kTag, "video render vid erase id %d", id);
}

// An unknown id gives an empty pointer, so to a caller that locks the result it looks the same as
// an object that has died.
template <typename T>
std::weak_ptr<T> Find(const Table<T>& table, int id) {
  const auto entry = table.find(id);
  return entry == table.end() ? std::weak_ptr<T>() : entry->second;
}

}  // namespace

void ObjectMap::AddView(int id, std::weak_ptr<View> view) { Add(views_, id, std::move(view)); }
void ObjectMap::RemoveView(int id) { Remove(views_, id); }
std::weak_ptr<View> ObjectMap::FindView(int id) const { return Find(views_, id); }

void ObjectMap::AddAnimation(int id, std::weak_ptr<Animation> animation) {
  Add(animations_, id, std::move(animation));
}
void ObjectMap::RemoveAnimation(int id) { Remove(animations_, id); }
std::weak_ptr<Animation> ObjectMap::FindAnimation(int id) const { return Find(animations_, id); }

}  // namespace avcore
