#pragma once
// Reading the marker an interrupted lock all or unlock all leaves in the setting `pending_batch_op`, and
// the debug form in which a recorded engine phase is logged.  Pure functions: no I/O, no logging.

#include <optional>
#include <string>
#include <string_view>

#include "commands/batch_commands.hpp"

namespace zul::app::lifecycle {

// The batch a marker records: exactly "lock" is a lock all; "unlock:" followed by an optional "+" and
// decimal digits whose value fits 32 unsigned bits is an unlock all for that many minutes.  Anything else
// ("unlock:", "unlock:-5", "unlock:3x", "unlock:4294967296", "LOCK", "lock_all", blanks around the text)
// is nothing.  Never fails, for any bytes.
std::optional<commands::PendingBatchOp> decode_pending_batch_op(std::string_view text);

// A recorded phase as it appears in the stuck-folder log line: None, or Some("rename_files") with the
// text quoted and its quotes, backslashes and control characters escaped.
std::string phase_debug_text(const std::optional<std::string>& phase);

}  // namespace zul::app::lifecycle
