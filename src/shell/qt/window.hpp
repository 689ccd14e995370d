#pragma once
// A top-level window of the program: one web view filling it. The window's label names it
// for every shell operation.

#include <QWidget>
#include <functional>
#include <string>

#include "shell/shell.hpp"

class QWebEngineView;
class QWebEnginePage;
class QWebEngineProfile;
class QCloseEvent;

namespace mirl::qt {

class ShellWindow : public QWidget {
  Q_OBJECT
 public:
  // on_gone runs once the window has accepted a close and is about to be deleted.
  // profile: the one to keep the page's data in; null for the default, which keeps nothing.
  // A pop-up window (spec.opener set) loads nothing itself: its opener's request opens in it.
  // refuse_close answers each close request: true keeps the window.
  // prepare_page runs on the page before its scripts are added and its address is loaded.
  ShellWindow(const WindowSpec& spec, QWebEngineProfile* profile,
              std::function<bool(const ShellWindow&)> refuse_close,
              std::function<void(ShellWindow&)> on_gone,
              const std::function<void(QWebEnginePage&)>& prepare_page = {});

  const std::string& label() const { return label_; }
  const std::string& opener() const { return opener_; }
  QWebEngineView* view() const { return view_; }
  // After this the window no longer reports its end (it was removed by other means).
  void forget_owner() {
    refuse_close_ = nullptr;
    on_gone_ = nullptr;
  }

 protected:
  // The close button, the window manager's close and close_window all arrive here.
  void closeEvent(QCloseEvent* event) override;

 private:
  std::string label_;
  std::string opener_;
  QWebEngineView* view_;
  std::function<bool(const ShellWindow&)> refuse_close_;
  std::function<void(ShellWindow&)> on_gone_;
};

}  // namespace mirl::qt
