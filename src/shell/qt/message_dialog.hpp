#pragma once
// The two-button message dialog of the Shell port, shown without a nested event loop.

#include <functional>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

class QMessageBox;

namespace mirl::qt {

// Shows the dialog, not modal, and returns it; it deletes itself once answered. `answer` is
// called once, on the main thread; deleting the box unanswered drops it uncalled.
QMessageBox* show_message_dialog(const MessageDialog& dialog, std::function<void(bool yes)> answer);

// The dialog's window, title and buttons with their centres on the screen (for test probes).
nlohmann::json dialog_json(const QMessageBox& box);

}  // namespace mirl::qt
