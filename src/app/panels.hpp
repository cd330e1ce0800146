#pragma once
// The two panels of the window body that read and change the whole window state: the server list on
// the left and the central panel. They gather what the pages draw from, call the pages and carry out
// what the user asked for.

namespace qj {

struct App;

// The left side panel's body.
void server_panel(App& app);
// The central panel's body: banner, the welcome page or the selected server's page; hands the page's
// requests to handle_action.
void central_panel(App& app);

}  // namespace qj
