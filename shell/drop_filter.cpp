/*
 * Reports drags of local files over the web view as JSON events and consumes them, while other
 * drags pass on to the page. The constructor puts the filter on the view and its widget
 * descendants, and eventFilter extends it to children that appear later. The flag dragging_files_
 * links the events of one drag, so that enter and leave are reported for file drags alone.
 */
#include "shell/drop_filter.hpp"

#include <QChildEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace quillamar::shell {
namespace {

Json local_paths(const QMimeData* mime) {
  Json paths = Json::array();
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& u : mime->urls())
    if (u.isLocalFile()) paths.push_back(u.toLocalFile().toStdString());
  return paths;
}

Json position(const QDropEvent* e) {
  const QPointF p = e->position();
  return {{"x", p.x()}, {"y", p.y()}};
}

}  // namespace

DropFilter::DropFilter(QWidget* view, Emit emit) : QObject(view), emit_(std::move(emit)) { watch(view); }

// The web view draws into child widgets that it creates later; each is watched as it appears.
void DropFilter::watch(QObject* o) {
  o->installEventFilter(this);
  for (QObject* c : o->children())
    if (c->isWidgetType()) watch(c);
}

bool DropFilter::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded:
    case QEvent::ChildPolished: {
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (child && child->isWidgetType()) watch(child);
      return false;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* e = static_cast<QDragMoveEvent*>(event);
      Json paths = local_paths(e->mimeData());
      if (paths.empty()) return false;
      e->setDropAction(Qt::CopyAction);
      e->accept();
      // An enter that arrives while the flag is still set is reported as "over", so the page never
      // gets two enters without a leave or drop between them.
      const bool enter = event->type() == QEvent::DragEnter && !dragging_files_;
      dragging_files_ = true;
      emit_({{"type", enter ? "enter" : "over"}, {"paths", paths}, {"position", position(e)}});
      return true;
    }
    case QEvent::DragLeave:
      // Without the flag the drag carried no local files, and its leave belongs to the page.
      if (!dragging_files_) return false;
      dragging_files_ = false;
      emit_({{"type", "leave"}});
      return true;
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      Json paths = local_paths(e->mimeData());
      if (paths.empty()) return false;
      dragging_files_ = false;
      e->setDropAction(Qt::CopyAction);
      e->accept();
      emit_({{"type", "drop"}, {"paths", paths}, {"position", position(e)}});
      return true;
    }
    default:
      return false;
  }
}

}  // namespace quillamar::shell
