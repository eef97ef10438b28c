#pragma once
// What the folder picker returns stays out of the desktop's list of recently used files
// (recently-used.xbel), which file managers and other pickers show and which outlives the program: a
// folder the user is about to conceal must not be listed there under its plain name.

#include <string>
#include <vector>

namespace zul::app::toolkit {

// The toolkit's file chooser adds each entry it returns to the list a moment after it answers; from now
// on each of `uris` (file:// URIs of what it returned) is taken out again before the list is saved, once,
// within a minute.  A URI that is already in the list stays: that entry is the user's own, from elsewhere.
// Main thread only.
void keep_out_of_recent_files(const std::vector<std::string>& uris);

}  // namespace zul::app::toolkit
