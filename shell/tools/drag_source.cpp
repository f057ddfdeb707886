// Offers local files the way a file manager does, for the end-to-end suites: a small window that
// starts a system drag (X drag-and-drop) of the files' URLs when the mouse is pressed on it. A suite
// places the window, then presses, moves and releases the pointer with xdotool over the app, so
// the app receives the drag exactly as it receives one from another program.
//   quillamar_drag_source --at X,Y FILE...
// Prints "ready <X window id>" once the window is shown, and "done <action>" (copy, move, link or
// none) when the drag has ended; exits 5 s later.
#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class DragSource : public QWidget {
 public:
  explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
    setWindowTitle("quillamar-drag-source");
    setFixedSize(160, 120);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(40, 90, 160));
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, urls_.value(0).fileName());
  }

  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || started_) return;
    started_ = true;
    auto* mime = new QMimeData;
    mime->setUrls(urls_);
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
    const char* name = action == Qt::CopyAction ? "copy" : action == Qt::MoveAction ? "move"
                       : action == Qt::LinkAction ? "link" : "none";
    std::printf("done %s\n", name);
    std::fflush(stdout);
    // The target reads the files' URLs from this program after the release (the X selection is
    // served from here), so it stays a while before it goes.
    QTimer::singleShot(5000, qApp, &QApplication::quit);
  }

 private:
  QList<QUrl> urls_;
  bool started_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  int x = 0, y = 0;
  if (args.size() >= 2 && args[0] == "--at") {
    const QStringList xy = args[1].split(',');
    if (xy.size() == 2) {
      x = xy[0].toInt();
      y = xy[1].toInt();
    }
    args = args.mid(2);
  }
  QList<QUrl> urls;
  for (const QString& f : args) urls.push_back(QUrl::fromLocalFile(QFileInfo(f).absoluteFilePath()));
  if (urls.isEmpty()) {
    std::fprintf(stderr, "usage: quillamar_drag_source --at X,Y FILE...\n");
    return 2;
  }
  DragSource w(urls);
  w.move(x, y);
  w.show();
  QTimer::singleShot(0, &w, [&w] {
    std::printf("ready %llu\n", static_cast<unsigned long long>(w.winId()));
    std::fflush(stdout);
  });
  return app.exec();
}
