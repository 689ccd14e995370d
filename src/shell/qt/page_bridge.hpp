#pragma once
// The object a page window publishes on its web channel: the page API's calls arrive here and
// their replies leave from here. Anything in the page can reach it, so it decides nothing: the
// shell's gate does, from the view's address.

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

class QWebEnginePage;

namespace mirl::qt {

class PageBridge final : public QObject {
  Q_OBJECT
 public:
  struct Call {
    QString id;
    std::string name;
    std::string args;  // JSON text
    bool bytes = false;
  };
  using CallHandler = std::function<void(PageBridge& bridge, Call call)>;

  // Publishes itself on the page's web channel; the page owns it.
  PageBridge(QWebEnginePage* page, std::string label, CallHandler on_call);

  const std::string& label() const { return label_; }
  QWebEnginePage* page() const { return page_; }
  // Counts the page's documents; a reply for an earlier one is dropped.
  std::uint64_t document() const { return document_; }
  // Main thread only.
  void answer(std::uint64_t document, const QString& id,
              const std::expected<nlohmann::json, std::string>& reply);

  // Listeners of the current document, as the gate let them in.
  std::uint64_t add_listener(std::string event, bool window_only);
  void remove_listener(std::uint64_t id);
  bool listens_to_every_window(std::string_view event) const;
  std::size_t listener_count() const { return listeners_.size(); }

 public slots:
  void call(const QString& id, const QString& name, const QString& args, bool bytes);

 signals:
  void replied(const QString& id, bool ok, const QString& value);

 private:
  struct Listener {
    std::string event;
    bool window_only = false;
  };

  QWebEnginePage* page_;
  std::string label_;
  CallHandler on_call_;
  std::uint64_t document_ = 0;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace mirl::qt
