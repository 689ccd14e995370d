#include "shell/qt/window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

namespace mirl::qt {

ShellWindow::ShellWindow(const WindowSpec& spec, QWebEngineProfile* profile,
                         std::function<bool(const ShellWindow&)> refuse_close,
                         std::function<void(ShellWindow&)> on_gone,
                         const std::function<void(QWebEnginePage&)>& prepare_page)
    : QWidget(nullptr),
      label_(spec.label),
      view_(new QWebEngineView(this)),
      refuse_close_(std::move(refuse_close)),
      on_gone_(std::move(on_gone)) {
  auto flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
               Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (spec.resizable) flags |= Qt::WindowMaximizeButtonHint;
  if (spec.minimizable) flags |= Qt::WindowMinimizeButtonHint;
  setWindowFlags(flags);
  setWindowTitle(QString::fromStdString(spec.title));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view_);

  const QSize inner(spec.inner_size.width, spec.inner_size.height);
  if (spec.resizable) {
    if (spec.min_inner_size) {
      setMinimumSize(spec.min_inner_size->width, spec.min_inner_size->height);
    }
    resize(inner);
  } else {
    setFixedSize(inner);
  }
  if (spec.centered) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.center() - QPoint(inner.width() / 2, inner.height() / 2));
    }
  }
  if (profile != nullptr) view_->setPage(new QWebEnginePage(profile, view_));
  if (prepare_page) prepare_page(*view_->page());
  if (!spec.init_script.empty()) {
    QWebEngineScript script;
    script.setName(QStringLiteral("init"));
    script.setSourceCode(QString::fromStdString(spec.init_script));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    view_->page()->scripts().insert(script);
  }
  view_->setUrl(QUrl(QString::fromStdString(spec.url)));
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
