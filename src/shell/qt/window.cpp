#include "shell/qt/window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "shell/qt/web_page.hpp"

namespace mirl::qt {
namespace {

const QSize DEFAULT_INNER_SIZE(800, 600);

}  // namespace

ShellWindow::ShellWindow(const WindowSpec& spec, QWebEngineProfile* profile,
                         std::function<bool(const ShellWindow&)> refuse_close,
                         std::function<void(ShellWindow&)> on_gone,
                         const std::function<void(QWebEnginePage&)>& prepare_page)
    : QWidget(nullptr),
      label_(spec.label),
      opener_(spec.opener),
      view_(new QWebEngineView(this)),
      refuse_close_(std::move(refuse_close)),
      on_gone_(std::move(on_gone)) {
  // A tool window has no task-bar entry on X11 (and Wayland) desktops and still takes focus.
  Qt::WindowFlags flags = spec.skip_taskbar ? Qt::Tool : Qt::Window;
  if (spec.decorations) {
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
             Qt::WindowCloseButtonHint;
    if (spec.resizable && spec.maximizable) flags |= Qt::WindowMaximizeButtonHint;
    if (spec.minimizable) flags |= Qt::WindowMinimizeButtonHint;
  } else {
    flags |= Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
  }
  if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (!spec.focus) setAttribute(Qt::WA_ShowWithoutActivating);
  if (spec.transparent) setAttribute(Qt::WA_TranslucentBackground);
  // spec.content_protected: Linux desktops offer no way to keep a window out of screen
  // captures, so it changes nothing here.
  setWindowFlags(flags);
  setWindowTitle(QString::fromStdString(spec.title));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view_);

  // A pop-up that asked for no size gets the shell's default one.
  const QSize inner = spec.inner_size.width > 0 && spec.inner_size.height > 0
                          ? QSize(spec.inner_size.width, spec.inner_size.height)
                          : DEFAULT_INNER_SIZE;
  if (spec.resizable) {
    if (spec.min_inner_size) {
      setMinimumSize(spec.min_inner_size->width, spec.min_inner_size->height);
    }
    resize(inner);
  } else {
    setFixedSize(inner);
  }
  if (spec.position) {
    move(spec.position->x, spec.position->y);
  } else if (spec.centered) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.center() - QPoint(inner.width() / 2, inner.height() / 2));
    }
  }
  auto* page = new WebPage(profile != nullptr ? profile : QWebEngineProfile::defaultProfile(),
                           spec.navigation_filter, view_);
  // Only the windows that hand pop-ups to a handler let scripts open them; elsewhere a
  // script's window.open gets no window at all. Set only when it changes the engine's default:
  // every setting made sends the page's whole preferences to its renderer again, on the loop's
  // next turn, while the first page is already loading.
  const bool opens_windows = static_cast<bool>(spec.on_popup);
  if (page->settings()->testAttribute(QWebEngineSettings::JavascriptCanOpenWindows) !=
      opens_windows) {
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, opens_windows);
  }
  if (spec.transparent) page->setBackgroundColor(Qt::transparent);
  view_->setPage(page);
  if (auto on_load = spec.on_page_load) {
    connect(page, &QWebEnginePage::loadingChanged, this,
            [on_load](const QWebEngineLoadingInfo& info) {
              const auto url = info.url().toString(QUrl::FullyEncoded).toStdString();
              auto handler = on_load;  // a copy: the handler may remove this window
              handler(url, info.status() != QWebEngineLoadingInfo::LoadStartedStatus);
            });
  }
  if (prepare_page) prepare_page(*page);
  if (!spec.init_script.empty()) {
    QWebEngineScript script;
    script.setName(QStringLiteral("init"));
    script.setSourceCode(QString::fromStdString(spec.init_script));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
  }
  if (spec.opener.empty()) view_->setUrl(QUrl(QString::fromStdString(spec.url)));
  if (spec.visible) show();
}

void ShellWindow::closeEvent(QCloseEvent* event) {
  // A copy: the answer may come from code that removes this window.
  if (auto refuse = refuse_close_; refuse && refuse(*this)) {
    event->ignore();
    return;
  }
  event->accept();
  if (on_gone_) std::exchange(on_gone_, nullptr)(*this);
  deleteLater();
}

}  // namespace mirl::qt
