#pragma once
// The page of a shell window: every top-frame navigation asks the window's navigation filter,
// and no address the web engine cannot load itself is ever handed on to the desktop.

#include <QWebEnginePage>
#include <functional>
#include <string_view>

class QUrl;
class QWebEngineProfile;

namespace mirl::qt {

class WebPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  using NavigationFilter = std::function<bool(std::string_view url)>;

  // Without a filter every navigation the engine can load proceeds.
  WebPage(QWebEngineProfile* profile, NavigationFilter filter, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

 private:
  NavigationFilter filter_;
};

// Whether the web engine loads addresses of this URL's scheme itself; the rest would go to the
// desktop's handler for that scheme.
bool engine_loads(const QUrl& url);

}  // namespace mirl::qt
