/*
 * A QObject owned by the page and published on its web channel under the PAGE_BRIDGE_OBJECT name.
 * Script calls arrive at the call slot and go to the handler together with the bridge, and replies
 * leave through the replied signal keyed by the call's id. A document counter, raised at each load
 * start, ties replies and listeners to the document that made them.
 */
#include "shell/qt/page_bridge.hpp"

#include <QWebChannel>
#include <QWebEnginePage>
#include <algorithm>

#include "shell/page_api.hpp"

namespace mirl::qt {

PageBridge::PageBridge(QWebEnginePage* page, std::string label, CallHandler on_call)
    : QObject(page), page_(page), label_(std::move(label)), on_call_(std::move(on_call)) {
  // A new document starts with no listeners and no pending calls of its own.
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    // answer compares against this counter, so a reply captured with an earlier document() is
    // dropped after a navigation.
    ++document_;
    listeners_.clear();
  });
  auto* channel = new QWebChannel(this);
  channel->registerObject(QString::fromUtf8(PAGE_BRIDGE_OBJECT.data(),
                                            static_cast<qsizetype>(PAGE_BRIDGE_OBJECT.size())),
                          this);
  page->setWebChannel(channel);
}

void PageBridge::call(const QString& id, const QString& name, const QString& args, bool bytes) {
  // With no handler a call is dropped and the page gets no reply.
  if (!on_call_) return;
  on_call_(*this,
           Call{.id = id, .name = name.toStdString(), .args = args.toStdString(), .bytes = bytes});
}

void PageBridge::answer(std::uint64_t document, const QString& id,
                        const std::expected<nlohmann::json, std::string>& reply) {
  if (document != document_) return;
  // Invalid UTF-8 in strings is replaced instead of making dump throw; the text is compact, with
  // no indentation.
  const auto replace = nlohmann::json::error_handler_t::replace;
  if (reply) {
    emit replied(id, true, QString::fromStdString(reply->dump(-1, ' ', false, replace)));
  } else {
    emit replied(id, false, QString::fromStdString(reply.error()));
  }
}

std::uint64_t PageBridge::add_listener(std::string event, bool window_only) {
  // Ids only grow and are not reset by a new document, so an id from a cleared document never
  // matches a later listener.
  const auto id = next_listener_++;
  listeners_.emplace(id, Listener{.event = std::move(event), .window_only = window_only});
  return id;
}

// An unknown or already cleared id erases nothing.
void PageBridge::remove_listener(std::uint64_t id) { listeners_.erase(id); }

bool PageBridge::listens_to_every_window(std::string_view event) const {
  // Listeners marked window_only don't count: with "focus" both window-only and not, the answer is
  // true; with only the window-only one, false.
  return std::any_of(listeners_.begin(), listeners_.end(), [event](const auto& entry) {
    return !entry.second.window_only && entry.second.event == event;
  });
}

}  // namespace mirl::qt
