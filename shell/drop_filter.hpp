#pragma once
// Files dragged in from the system reach the page as the shell's "drag-drop" event carrying their
// local paths (the page's own drop events would only see file contents, not paths):
//   {"type": "enter" | "over", "paths": [...], "position": {"x", "y"}}, {"type": "leave"},
//   {"type": "drop", "paths": [...], "position": {"x", "y"}}
// Drags without local files (text, links) go to the page unchanged.
#include <QObject>

#include <functional>

#include "base/result.hpp"

namespace quillamar::shell {

inline constexpr const char* kDragDropEvent = "drag-drop";

class DropFilter : public QObject {
  Q_OBJECT
 public:
  using Emit = std::function<void(const Json& payload)>;
  DropFilter(QWidget* view, Emit emit);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QObject* o);
  Emit emit_;
  bool dragging_files_ = false;
};

}  // namespace quillamar::shell
