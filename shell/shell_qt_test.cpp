// The Qt side without a web engine (offscreen platform): window operations marshalled from other
// threads, the command thread's order, the drop filter's events, and the opener's refusals.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/drop_filter.hpp"
#include "shell/qt_shell.hpp"

namespace qs = quillamar::shell;
using quillamar::Json;

namespace {

// Runs `work` on another thread while the GUI thread spins its event loop until it finishes.
void off_gui(const std::function<void()>& work) {
  // The loop belongs to the GUI thread, so the queued quit() can only be delivered there. If the
  // worker ends before the check of `done`, exec() is skipped. If it ends after the check, the
  // quit is still waiting in the queue when exec() starts, so the wait cannot hang.
  QEventLoop loop;
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
    QMetaObject::invokeMethod(&loop, [&] { loop.quit(); }, Qt::QueuedConnection);
  });
  if (!done) loop.exec();
  // The worker holds `loop` and `done` by reference, so it has to be joined before they go out of
  // scope.
  t.join();
}

qs::AppContext test_context() {
  qs::AppContext ctx;
  ctx.version = "0.4.68";
  ctx.identifier = "com.quillamar.app";
  ctx.main_window.label = "main";
  return ctx;
}

}  // namespace

TEST(QtWindow, OperationsFromAnotherThreadRunOnTheGuiThread) {
  QWidget w;
  w.setMinimumSize(500, 400);
  qs::QtWindow win("main", &w);
  std::thread::id gui = std::this_thread::get_id();
  // A failed ASSERT inside this lambda leaves only the lambda; the checks after off_gui() still
  // run.
  off_gui([&] {
    ASSERT_NE(std::this_thread::get_id(), gui);
    EXPECT_TRUE(win.set_size(900, 700));
    EXPECT_TRUE(win.show());
    auto m = win.current_monitor();
    ASSERT_TRUE(m);
    // There are two layers here: `m` says whether the call worked, the value inside it whether a
    // monitor was found.
    ASSERT_TRUE(m->has_value());
    EXPECT_GT((*m)->width, 0u);
    EXPECT_GT((*m)->scale, 0.0);
    EXPECT_TRUE(win.set_size(100, 100));  // below the minimum
  });
  // The request for 100x100 reported success, but the widget holds it at its minimum, so the final
  // size is 500x400 and not the earlier 900x700.
  EXPECT_EQ(w.size(), QSize(500, 400));
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(win.is_maximized(), false);
}

TEST(QtWindow, AClosedWindowAnswersAnErrorNotACrash) {
  auto* w = new QWidget;
  qs::QtWindow win("main", w);
  // The widget goes first while `win` still refers to it; calls made afterwards have to notice
  // that and return an error.
  delete w;
  off_gui([&] {
    auto r = win.show();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "window main is closed");
    EXPECT_FALSE(win.is_maximized());
  });
}

TEST(QtShell, WindowsByLabelAndOpenerRefusals) {
  auto ctx = test_context();
  auto shell = std::make_shared<qs::QtShell>(ctx);
  EXPECT_EQ(shell->window("main"), nullptr);  // before the window exists
  QWidget w;
  shell->set_main_window(&w);
  EXPECT_NE(shell->window("main"), nullptr);
  // Labels match exactly, including case.
  EXPECT_EQ(shell->window("Main"), nullptr);
  // Each address has a scheme outside the four permitted ones, and the error must end with the
  // address as it was given.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ms-settings:privacy-webcam", "data:,x"}) {
    auto r = shell->open_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("only http, https, mailto and tel addresses can be opened: ") + url);
  }
  bool ran = false;
  EXPECT_TRUE(shell->post_to_main([&] { ran = true; }));
  // A true from post_to_main() only means the job was taken; handling the pending events gives it
  // its turn before `ran` is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran);
  shell->shut_down();
  EXPECT_FALSE(shell->post_to_main([] {}));
}

TEST(CommandThread, RunsJobsInArrivalOrderOnOneOtherThread) {
  qs::CommandThread commands;
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<int> left{200};
  for (int i = 0; i < 200; ++i)
    commands.post([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      // Counted down while the lock is still held: once the test sees 0, taking `mu` below also
      // waits for the last job to let go of it.
      --left;
    });
  while (left > 0) std::this_thread::yield();
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  // A single id for 200 jobs means they shared one thread, and the next check shows it was not the
  // test's own.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

TEST(CommandThread, DestroyingItWaitsForTheRunningJobAndDropsTheQueue) {
  // Declared outside the block because the jobs refer to these variables until the destructor of
  // `commands` has finished.
  std::atomic<bool> started{false}, finished{false};
  std::atomic<int> later{0};
  std::thread::id worker;
  {
    qs::CommandThread commands;
    commands.post([&] {
      worker = std::this_thread::get_id();
      started = true;
      // The sleep keeps the first job running while the block ends, so the destructor meets one
      // running job and five queued ones.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a request still pending
      finished = true;
    });
    for (int i = 0; i < 5; ++i) commands.post([&] { ++later; });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished) << "the owner joined its thread instead of leaving the job running";
  EXPECT_EQ(later, 0) << "queued jobs are dropped at stop";
  // A default-constructed id stands for no thread, so this shows the job really recorded one.
  EXPECT_NE(worker, std::thread::id());
}

TEST(DropFilter, FileDragsBecomeEventsWithPathsOthersPassThrough) {
  QWidget view;
  std::vector<Json> seen;
  new qs::DropFilter(&view, [&](const Json& p) { seen.push_back(p); });
  view.setAcceptDrops(true);
  auto* inner = new QWidget(&view);  // the engine's drawing widget appears after set-up
  inner->setAcceptDrops(true);
  view.show();

  QMimeData files;
  // One local file and one web address: only the local file may turn up in "paths".
  files.setUrls({QUrl::fromLocalFile("/home/u/a b.png"), QUrl("https://example.org/x")});
  QDragEnterEvent enter(QPoint(10, 20), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  // sendEvent() delivers before it returns, so `seen` can be checked without running an event
  // loop. The target is the child, which was created after the filter.
  QCoreApplication::sendEvent(inner, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDragMoveEvent move(QPoint(11, 21), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(inner, &move);
  QDropEvent drop(QPointF(12, 22), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(inner, &drop);

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["type"], "enter");
  EXPECT_EQ(seen[0]["paths"], Json::array({"/home/u/a b.png"}));
  EXPECT_EQ(seen[0]["position"], (Json{{"x", 10.0}, {"y", 20.0}}));
  EXPECT_EQ(seen[1]["type"], "over");
  EXPECT_EQ(seen[2]["type"], "drop");
  EXPECT_EQ(seen[2]["paths"], Json::array({"/home/u/a b.png"}));

  // A drag of text only is the page's own business; a leave after it says nothing.
  QMimeData text;
  text.setText("hello");
  QDragEnterEvent text_enter(QPoint(1, 1), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(inner, &text_enter);
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(inner, &leave);
  EXPECT_EQ(seen.size(), 3u);

  // Enter then leave of a file drag.
  QDragEnterEvent again(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  // Sent to the view itself this time, so the filter is shown to work for the outer widget as well
  // as for its child.
  QCoreApplication::sendEvent(&view, &again);
  QDragLeaveEvent leave2;
  QCoreApplication::sendEvent(&view, &leave2);
  // Three events from before plus this enter and leave make five; the leave carries its type and
  // nothing else.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4], (Json{{"type", "leave"}}));
}

int main(int argc, char** argv) {
  // QApplication picks its platform plugin while it is constructed, so the variable has to be set
  // before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
