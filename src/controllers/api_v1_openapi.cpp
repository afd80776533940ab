// The published description of the remote-control API. Written by hand, as a reader would want it;
// the suites check it against api_v1_routes() and against the running server, so it cannot drift.
#include "controllers/api_v1.hpp"

namespace vesperon::controllers {

// The text repeats by hand several values that the handlers enforce, and nothing in this function
// derives them. The 20 commands per second stand in the description and in TooMany and mirror
// API_COMMANDS_PER_SECOND; maxLength 500 mirrors MAX_MESSAGE_CHARS; the two placements and the
// default lower_third mirror show_message; the default slide 1 mirrors go_to. Changing one of
// these in the handlers means changing it here too. The Status schema likewise follows the members
// that status_of writes, with slide_index counted from 0 while GoTo counts item and slide from 1.
const std::string& api_v1_openapi_text() {
  // A raw string with the delimiter "json": quotes, backslashes and line breaks go into the text
  // as typed, and it ends only at a closing parenthesis followed by json and a quote, a sequence
  // the document must not contain. The compiler sees plain text, so a missing comma still builds
  // and would reach clients. The top-level "security" list names two alternatives, header or query
  // value, and applies to every path that does not override it; "/openapi.json" does so with an
  // empty list. Paths are relative to the server url "/api/v1", so they are written without that
  // prefix.
  static const std::string text = R"json({
  "openapi": "3.1.0",
  "info": {
    "title": "Vesperon remote-control API",
    "version": "1.0.0",
    "description": "Drive the Studio of one account from button boxes, stream decks and other programs. Every request carries the account's remote-control key (shown on the API page of the Studio) as `Authorization: Bearer <key>` or as the query value `key`. Commands reach the open Studio the way the phone remote's commands do; with no Studio open they answer 409. At most 20 commands per second per key (429 beyond). The live-state format is documented in web/src/live/README.md."
  },
  "servers": [{ "url": "/api/v1" }],
  "security": [{ "bearerKey": [] }, { "queryKey": [] }],
  "paths": {
    "/status": {
      "get": {
        "operationId": "getStatus",
        "summary": "What is on the projector now, and the open worship order",
        "responses": {
          "200": { "description": "The live status", "content": { "application/json": { "schema": { "$ref": "#/components/schemas/Status" } } } },
          "401": { "$ref": "#/components/responses/Unauthorized" }
        }
      }
    },
    "/next": { "post": { "operationId": "next", "summary": "Next slide (into the next item at the end of one)", "responses": { "200": { "$ref": "#/components/responses/Accepted" }, "400": { "$ref": "#/components/responses/BadRequest" }, "401": { "$ref": "#/components/responses/Unauthorized" }, "404": { "$ref": "#/components/responses/NotFound" }, "409": { "$ref": "#/components/responses/NoStudio" }, "429": { "$ref": "#/components/responses/TooMany" } } } },
    "/previous": { "post": { "operationId": "previous", "summary": "Previous slide", "responses": { "200": { "$ref": "#/components/responses/Accepted" }, "400": { "$ref": "#/components/responses/BadRequest" }, "401": { "$ref": "#/components/responses/Unauthorized" }, "404": { "$ref": "#/components/responses/NotFound" }, "409": { "$ref": "#/components/responses/NoStudio" }, "429": { "$ref": "#/components/responses/TooMany" } } } },
    "/black": { "post": { "operationId": "black", "summary": "Black screen on or off (a toggle, like the Studio's button)", "responses": { "200": { "$ref": "#/components/responses/Accepted" }, "400": { "$ref": "#/components/responses/BadRequest" }, "401": { "$ref": "#/components/responses/Unauthorized" }, "404": { "$ref": "#/components/responses/NotFound" }, "409": { "$ref": "#/components/responses/NoStudio" }, "429": { "$ref": "#/components/responses/TooMany" } } } },
    "/blank": { "post": { "operationId": "blank", "summary": "Hide the text and keep the background, on or off", "responses": { "200": { "$ref": "#/components/responses/Accepted" }, "400": { "$ref": "#/components/responses/BadRequest" }, "401": { "$ref": "#/components/responses/Unauthorized" }, "404": { "$ref": "#/components/responses/NotFound" }, "409": { "$ref": "#/components/responses/NoStudio" }, "429": { "$ref": "#/components/responses/TooMany" } } } },
    "/logo": { "post": { "operationId": "logo", "summary": "Show the chosen logo, on or off (refused by the Studio while no logo is chosen)", "responses": { "200": { "$ref": "#/components/responses/Accepted" }, "400": { "$ref": "#/components/responses/BadRequest" }, "401": { "$ref": "#/components/responses/Unauthorized" }, "404": { "$ref": "#/components/responses/NotFound" }, "409": { "$ref": "#/components/responses/NoStudio" }, "429": { "$ref": "#/components/responses/TooMany" } } } },
    "/clear": { "post": { "operationId": "clear", "summary": "Take everything of the service off the outputs", "responses": { "200": { "$ref": "#/components/responses/Accepted" }, "400": { "$ref": "#/components/responses/BadRequest" }, "401": { "$ref": "#/components/responses/Unauthorized" }, "404": { "$ref": "#/components/responses/NotFound" }, "409": { "$ref": "#/components/responses/NoStudio" }, "429": { "$ref": "#/components/responses/TooMany" } } } },
    "/goto": {
      "post": {
        "operationId": "goTo",
        "summary": "Put item n (and slide m) of the open worship order on air",
        "requestBody": { "required": true, "content": { "application/json": { "schema": { "$ref": "#/components/schemas/GoTo" } } } },
        "responses": { "200": { "$ref": "#/components/responses/Accepted" }, "400": { "$ref": "#/components/responses/BadRequest" }, "401": { "$ref": "#/components/responses/Unauthorized" }, "404": { "$ref": "#/components/responses/NotFound" }, "409": { "$ref": "#/components/responses/NoStudio" }, "429": { "$ref": "#/components/responses/TooMany" } }
      }
    },
    "/message": {
      "post": {
        "operationId": "showMessage",
        "summary": "Show a text message as a one-off slide",
        "requestBody": { "required": true, "content": { "application/json": { "schema": { "$ref": "#/components/schemas/Message" } } } },
        "responses": { "200": { "$ref": "#/components/responses/Accepted" }, "400": { "$ref": "#/components/responses/BadRequest" }, "401": { "$ref": "#/components/responses/Unauthorized" }, "404": { "$ref": "#/components/responses/NotFound" }, "409": { "$ref": "#/components/responses/NoStudio" }, "429": { "$ref": "#/components/responses/TooMany" } }
      }
    },
    "/playlists": {
      "get": {
        "operationId": "listPlaylists",
        "summary": "The account's worship orders",
        "responses": {
          "200": { "description": "The worship orders", "content": { "application/json": { "schema": { "$ref": "#/components/schemas/PlaylistList" } } } },
          "401": { "$ref": "#/components/responses/Unauthorized" }
        }
      }
    },
    "/playlists/{playlist_id}/open": {
      "post": {
        "operationId": "openPlaylist",
        "summary": "Open a worship order in the Studio",
        "parameters": [{ "name": "playlist_id", "in": "path", "required": true, "schema": { "type": "integer" } }],
        "responses": { "200": { "$ref": "#/components/responses/Accepted" }, "400": { "$ref": "#/components/responses/BadRequest" }, "401": { "$ref": "#/components/responses/Unauthorized" }, "404": { "$ref": "#/components/responses/NotFound" }, "409": { "$ref": "#/components/responses/NoStudio" }, "429": { "$ref": "#/components/responses/TooMany" } }
      }
    },
    "/events": {
      "get": {
        "operationId": "liveEvents",
        "summary": "Server-sent events: one `live_state` event per change of the live state, the current state first",
        "responses": {
          "200": { "description": "An event stream; each event's data is a live state", "content": { "text/event-stream": { "schema": { "type": "string" } } } },
          "401": { "$ref": "#/components/responses/Unauthorized" }
        }
      }
    },
    "/openapi.json": {
      "get": {
        "operationId": "openapi",
        "summary": "This document",
        "security": [],
        "responses": { "200": { "description": "The OpenAPI document", "content": { "application/json": { "schema": { "type": "object" } } } } }
      }
    }
  },
  "components": {
    "securitySchemes": {
      "bearerKey": { "type": "http", "scheme": "bearer", "description": "The remote-control key" },
      "queryKey": { "type": "apiKey", "in": "query", "name": "key", "description": "The remote-control key, for devices that cannot set headers" }
    },
    "responses": {
      "Accepted": { "description": "The command went to the Studio", "content": { "application/json": { "schema": { "$ref": "#/components/schemas/CommandResult" } } } },
      "BadRequest": { "description": "The request body is not valid", "content": { "application/json": { "schema": { "$ref": "#/components/schemas/Error" } } } },
      "Unauthorized": { "description": "No key, or a key that is not valid or was replaced", "content": { "application/json": { "schema": { "$ref": "#/components/schemas/Error" } } } },
      "NotFound": { "description": "No such item or worship order", "content": { "application/json": { "schema": { "$ref": "#/components/schemas/Error" } } } },
      "NoStudio": { "description": "No Studio of the account is open", "content": { "application/json": { "schema": { "$ref": "#/components/schemas/Error" } } } },
      "TooMany": { "description": "More than 20 commands in a second with this key", "content": { "application/json": { "schema": { "$ref": "#/components/schemas/Error" } } } }
    },
    "schemas": {
      "Error": { "type": "object", "required": ["error"], "properties": { "error": { "type": "string" } } },
      "CommandResult": {
        "type": "object", "required": ["ok", "action"],
        "properties": { "ok": { "const": true }, "action": { "type": "string" }, "studios": { "type": "integer", "description": "How many open Studios got the command" } }
      },
      "Slide": { "type": ["object", "null"], "properties": { "text": { "type": "string" }, "label": { "type": "string" }, "image_url": { "type": "string" } } },
      "Status": {
        "type": "object",
        "properties": {
          "studio_connected": { "type": "boolean" },
          "mode": { "enum": ["text", "blank", "black", "logo", "clear"] },
          "item": { "type": ["object", "null"], "properties": { "key": { "type": "string" }, "title": { "type": "string" }, "type": { "type": "string" } } },
          "slide_index": { "type": "integer", "description": "Counted from 0" },
          "slide_count": { "type": "integer" },
          "slide": { "$ref": "#/components/schemas/Slide" },
          "next": { "$ref": "#/components/schemas/Slide" },
          "next_item": { "type": ["object", "null"] },
          "order": { "type": "array", "items": { "type": "object", "properties": { "number": { "type": "integer" }, "key": { "type": "string" }, "title": { "type": "string" } } } },
          "updated_at": { "type": ["number", "null"] }
        }
      },
      "GoTo": {
        "type": "object",
        "properties": {
          "item": { "type": "integer", "minimum": 1, "description": "Position in the open worship order, from 1" },
          "item_key": { "type": "string", "description": "Instead of item: the key of an item, as status reports it" },
          "slide": { "type": "integer", "minimum": 1, "default": 1, "description": "Slide of the item, from 1" }
        }
      },
      "Message": {
        "type": "object", "required": ["text"],
        "properties": {
          "text": { "type": "string", "maxLength": 500 },
          "placement": { "enum": ["lower_third", "full"], "default": "lower_third", "description": "lower_third: at the bottom of the picture (the overlay always draws a lower third); full: the whole screen" }
        }
      },
      "PlaylistList": {
        "type": "object",
        "properties": { "playlists": { "type": "array", "items": { "type": "object", "properties": { "id": { "type": "integer" }, "name": { "type": "string" }, "date": { "type": "string" }, "item_count": { "type": "integer" } } } } }
      }
    }
  }
})json";
  // Initialised once on the first call, which C++ guarantees even when several request threads
  // arrive together, and not modified afterwards. Callers get a reference to this one object,
  // valid until the program ends, and need no lock to read it. The "/openapi.json" handler sends
  // the text exactly as it stands, without parsing or reformatting it.
  return text;
}

}  // namespace vesperon::controllers
