#pragma once
// The program's own scheme: the built-in pages are served at mirl://app/<file> from the
// asset table, decompressed on each request.

#include <QWebEngineUrlSchemeHandler>
#include <vector>

#include "context/assets.hpp"

class QWebEngineProfile;

namespace mirl::qt {

// Makes the scheme known to the web engine; must run before the QApplication exists.
void register_page_scheme();

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  // The table must outlive the handler.
  explicit PageSchemeHandler(const context::EmbeddedAssets& assets, QObject* parent = nullptr);
  void set_assets(const context::EmbeddedAssets& assets) { assets_ = &assets; }

  // Serves the pages to every page of that profile.
  void install_on(QWebEngineProfile* profile);
  // Takes the handler off every profile it was installed on.
  void uninstall();

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const context::EmbeddedAssets* assets_;
  std::vector<QWebEngineProfile*> profiles_;
};

}  // namespace mirl::qt
