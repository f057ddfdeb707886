#include "shell/run.hpp"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/app.hpp"
#include "lib/quit.hpp"
#include "base/runtime.hpp"
#include "base/log.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/drop_filter.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/log_plugin.hpp"
#include "shell/main_window.hpp"
#include "shell/net_plugins.hpp"
#include "shell/permissions.hpp"
#include "shell/qt_shell.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/single_instance.hpp"

// The shell's resources (bridge.js) live in a static library; the linker keeps them only when
// they are asked for by name.
static void init_shell_resources() { Q_INIT_RESOURCE(shell); }

namespace quillamar::shell {
namespace {

auto log() { return logger("quillamar_lib::app"); }

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "quillamar: fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

// The application context is built on a thread of its own with an 8 MiB stack and joined.
struct ContextJob {
  Result<AppContext> result = fail("not built");
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = generate_app_context(AssetStore::embedded());
  return nullptr;
}

AppContext build_context_on_big_stack() {
  constexpr size_t kStack = 8u * 1024 * 1024;
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStack) != 0 ||
      pthread_create(&thread, &attr, build_context, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.result.error().c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

// One item of the builder: a named plug-in whose initialisation runs, in registration order,
// when the application is built. An error ends the start-up.
struct Plugin {
  const char* name;
  std::function<Result<void>()> init;
};

Result<Json> json_of(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// Without a GPU device node (DRM render node, NVIDIA's own) OpenGL here is a software rasteriser
// anyway; Qt Quick's software renderer then draws the web view for some 60 MiB less, and the
// page keeps everything it uses (WebRTC, Opus, Web Audio, getUserMedia). With a GPU, or with a
// scene-graph backend chosen by the user, nothing changes.
bool prefer_software_scene_graph() {
  if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) return false;
  const QStringList gpus = QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System) +
                           QDir(QStringLiteral("/dev")).entryList({QStringLiteral("nvidia[0-9]*")}, QDir::System);
  return gpus.isEmpty();
}

// SIGTERM and SIGINT end the event loop as closing the window does, so that the call is hung up
// and every owner is taken down in order. The handler only writes a byte; the GUI thread reads it.
int g_quit_signal_fds[2] = {-1, -1};

void on_quit_signal(int) {
  const char c = 1;
  if (g_quit_signal_fds[0] >= 0) (void)!::write(g_quit_signal_fds[0], &c, 1);
}

void quit_on_signals(QCoreApplication* app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_quit_signal_fds) != 0) {
    log()->warn("[app] no quit signal pipe: SIGTERM and SIGINT end the process at once");
    return;
  }
  auto* notifier = new QSocketNotifier(g_quit_signal_fds[1], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
    char buf[16];
    while (::read(g_quit_signal_fds[1], buf, sizeof buf) > 0) {
    }
    log()->info("[app] quit signal: ending");
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// How long the process may take to end once asked to. The hang-up gets the first part; when a
// teardown still hangs at the end (a join behind a request the network never answers), the
// process ends without waiting for it.
constexpr std::chrono::milliseconds kExitDeadline{700};
constexpr std::chrono::milliseconds kHangUpBudget{300};

void arm_exit_deadline() {
  std::thread([] {
    std::this_thread::sleep_for(kExitDeadline);
    std::fprintf(stderr, "quillamar: the shutdown took longer than %lld ms; ending now\n",
                 static_cast<long long>(kExitDeadline.count()));
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

}  // namespace

void run(int argc, char** argv) {
  init_shell_resources();
  // ---- the builder, in order ----------------------------------------------------------------
  std::vector<Plugin> plugins;
  std::shared_ptr<QtShell> shell;
  QWebEngineProfile* profile = nullptr;
  AppPage* page = nullptr;
  MainWindow* window = nullptr;
  QWebEngineView* view = nullptr;
  Bridge* bridge = nullptr;
  SingleInstance* instance = nullptr;
  GlobalShortcuts* shortcuts = nullptr;
  bool handed_over = false;  // a second launch: the running instance was told, this one ends

  plugins.push_back({"log", [] {
                       install_log_plugin();
                       return Result<void>{};
                     }});
  // The page's websocket and HTTP clients (net_plugins.hpp) answer through the bridge's plugin
  // commands, on the async runtime; their admission is in permissions.cpp, and every redirect a
  // fetch follows is held to the same scope as its first address.
  std::shared_ptr<NetPlugins> net;
  plugins.push_back({"websocket", [&net] {
                       net = std::make_shared<NetPlugins>(runtime_executor(), http_fetch_allowed);
                       return Result<void>{};
                     }});
  plugins.push_back({"dialog", [] { return Result<void>{}; }});  // Shell::open_file_dialog / save_file_dialog
  plugins.push_back({"http", [] { return Result<void>{}; }});  // the same object as the websocket client
  plugins.push_back({"process", [] { return Result<void>{}; }});
  plugins.push_back({"opener", [] { return Result<void>{}; }});  // link handling lives in bridge.js

  // The command handler: the bridge, created with the window below, dispatches to the core.
  plugins.push_back({"command-handler", [] { return Result<void>{}; }});

  plugins.push_back({"single-instance", [&]() -> Result<void> {
                       instance = new SingleInstance(shell->app_identifier());
                       std::vector<std::string> args(argv + 1, argv + argc);
                       std::error_code ec;
                       std::string cwd = std::filesystem::current_path(ec).string();
                       if (instance->forward_to_running(args, cwd)) {
                         log()->info("[app] already running; handed over to the running instance");
                         handed_over = true;
                         return {};
                       }
                       instance->listen([weak = std::weak_ptr<QtShell>(shell)](const std::vector<std::string>& a,
                                                                               const std::string& c) {
                         if (auto s = weak.lock()) focus_main_window(*s, a, c);
                       });
                       return {};
                     }});

  const std::vector<Shortcut> mute_shortcuts = parse_shortcuts(load_mute_hotkey());
  plugins.push_back({"global-shortcut", [&]() -> Result<void> {
                       shortcuts = new GlobalShortcuts();
                       shortcuts->register_all(mute_shortcuts, [weak = std::weak_ptr<QtShell>(shell)](
                                                                   const Shortcut& s, ShortcutState st) {
                         if (auto sh = weak.lock()) on_mute_hotkey(std::move(sh), s, st);
                       });
                       return {};
                     }});

  // ---- the application context --------------------------------------------------------------
  const AppContext ctx = build_context_on_big_stack();
  log()->debug("[app] application context built");

  // ---- build and run ------------------------------------------------------------------------
  // Chromium's sandbox cannot start for root (CI containers); everyone else keeps it.
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  const bool software_scene_graph = prefer_software_scene_graph();
  if (software_scene_graph) qputenv("QT_QUICK_BACKEND", "software");
  register_asset_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication::setApplicationName(QString::fromStdString(ctx.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(ctx.version));
  QApplication::setDesktopFileName(QString::fromStdString(ctx.identifier));
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(true);
  log()->debug("[app] application object created");
  shell = std::make_shared<QtShell>(ctx);

  for (const auto& p : plugins) {
    if (auto r = p.init(); !r) fatal(std::string("error while running the application: ") + p.name + ": " + r.error());
    if (handed_over) break;
  }
  if (handed_over) {
    delete instance;
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    return;
  }
  quit_on_signals(&app);

  log()->debug("[app] plug-ins initialised");
  if (software_scene_graph) log()->info("[app] no GPU device: the window renders in software");
  // The window "main", created hidden; only the setup hook's sizing task shows it.
  window = new MainWindow(ctx.main_window);
  shell->set_main_window(window);

  auto open_external = [weak = std::weak_ptr<QtShell>(shell)](const QUrl& url) {
    auto s = weak.lock();
    if (!s) return;
    if (auto r = s->open_url(url.toString(QUrl::FullyEncoded).toStdString()); !r)
      log()->warn("[app] {}", r.error());
  };
  bool restart_requested = false;
  auto plugin_commands = [&app, &restart_requested, weak = std::weak_ptr<QtShell>(shell)](
                             std::string_view plugin, std::string_view command, const Json& args) -> Result<Json> {
    auto s = weak.lock();
    if (!s) return fail("the application is shutting down");
    auto win = s->main_window();
    if (!win) return fail("no window main");
    auto text_arg = [&](const char* key) -> Result<std::string> {
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) return fail(std::string("missing text argument ") + key);
      return it->get<std::string>();
    };
    if (plugin == "event" && (command == "emit" || command == "emit_to")) {
      auto ev = text_arg("event");
      if (!ev) return std::unexpected(ev.error());
      if (command == "emit_to") {
        auto target = text_arg("target");
        if (!target || *target != s->context().main_window.label) return Json(nullptr);
      }
      s->emit(*ev, args.value("payload", Json(nullptr)));
      return Json(nullptr);
    }
    if (plugin == "app") {
      if (command == "version") return Json(s->app_version());
      if (command == "name") return Json(s->context().product_name);
      if (command == "identifier") return Json(s->app_identifier());
      if (command == "shell_version") return Json(qVersion());
    }
    if (plugin == "window") {
      if (command == "start_dragging") return json_of(win->start_dragging());
      if (command == "internal_toggle_maximize") return json_of(win->toggle_maximize());
      if (command == "is_maximized") {
        auto m = win->is_maximized();
        if (!m) return std::unexpected(m.error());
        return Json(*m);
      }
      if (command == "scale_factor") {
        auto m = win->current_monitor();
        return Json(m && *m ? (*m)->scale : 1.0);
      }
    }
    if (plugin == "opener") {
      if (command == "open_url") {
        auto url = text_arg("url");
        if (!url) return std::unexpected(url.error());
        return json_of(s->open_url(*url));
      }
      if (command == "reveal_item_in_dir") {
        auto path = text_arg("path");
        if (!path) return std::unexpected(path.error());
        return json_of(s->reveal_in_file_manager(*path));
      }
    }
    if (plugin == "process" && command == "restart") {
      // The new process starts once this one has let go of its instance socket, its hot key and
      // its web profile (see the end of run).
      restart_requested = true;
      QTimer::singleShot(0, &app, [] { QCoreApplication::quit(); });
      return Json(nullptr);
    }
    return fail("plugin:" + std::string(plugin) + "|" + std::string(command) + " is not available");
  };
  // The web view and its bridge come right after the sizing task, in the same queue.
  auto create_web_view = [&] {
    profile = make_profile(&app);
    const std::string bridge_token = make_bridge_token();
    page = new AppPage(profile, open_external, bridge_token);
    auto stash = std::make_shared<AnswerStash>();
    auto* assets = new AssetSchemeHandler(*ctx.assets, profile);
    assets->set_answer_stash(stash);
    profile->installUrlSchemeHandler(kAssetScheme, assets);
    bridge = new Bridge(shell, page, bridge_token, plugin_commands);
    bridge->set_answer_stash(stash);
    bridge->set_net_plugins(net);
    shell->set_bridge(bridge);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("quillamar"), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    view = new QWebEngineView(page, window);
    view->setAcceptDrops(true);
    new DropFilter(view, [weak = std::weak_ptr<QtShell>(shell)](const Json& payload) {
      if (auto s = weak.lock()) s->emit(kDragDropEvent, payload);
    });
    window->attach(view);
    page->load(QUrl(QString::fromStdString(ctx.main_window.url)));
  };

  // The setup hook runs once when the event loop starts.
  QTimer::singleShot(0, &app, [shell, &app, &create_web_view] {
    setup_app(shell);
    QMetaObject::invokeMethod(&app, create_web_view, Qt::QueuedConnection);
  });
  log()->info("[app] {} {} starting", ctx.product_name, ctx.version);
  app.exec();

  // In order, under one deadline: the call and the voice channel (the peers are told), then the
  // bridge, the background work, the web engine (so that the page's storage is written) and the
  // pools.
  arm_exit_deadline();
  shell->shut_down();  // the page hears nothing more
  hang_up_before_exit(shell, kHangUpBudget);
  if (bridge) bridge->stop();
  shut_down_background_work();
  delete shortcuts;
  delete window;  // and the view inside it; the page before its profile
  delete page;
  delete profile;
  if (restart_requested) {
    if (instance) instance->release();
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1)))
      log()->error("[app] the application could not be restarted");
  }
  shut_down_runtime();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace quillamar::shell
