#pragma once
// The route side of the Library gate (library/library_gate.hpp): while a restore swaps the Library's
// folders, every request but the program's own static files is answered at once with 503 and the busy
// message, before the workspace sign-in or any route touches the database or a Library file. Nothing
// is held waiting: the pages retry, and the open output pages keep showing what they have (the relay
// is answered ahead of the before-request hooks and keeps running).
//
// Answers: scripts (AJAX or JSON callers) get {"ok": false, "error": <message>}, others the error page,
// which reloads itself ("Refresh"); both with "Retry-After". The busy page is rendered without the template context providers, which
// would read the database that is being swapped.
//
// Threads: the hook runs on every request's thread; it only reads the gate's flag.
#include "app/app.hpp"

namespace vesperon::app {

// Seconds a refused caller is told to wait before trying again.
inline constexpr int LIBRARY_BUSY_RETRY_SECONDS = 1;
// Seconds after which a refused page reloads itself.
inline constexpr int LIBRARY_BUSY_REFRESH_SECONDS = 2;

// Registers the before-request hook and the LibraryBusyError handler. Call before the other
// before-request hooks and before register_error_handlers, so both run first.
void install_library_gate(App& app);

// The 503 answer for `request` (JSON or page, as above).
http::Response library_busy_response(App& app, http::Request& request);

}  // namespace vesperon::app
