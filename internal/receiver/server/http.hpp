#pragma once

#include "internal/receiver/base/context.hpp"
#include "internal/receiver/base/error.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::server {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first value of a header field, its name matched without regard to ASCII
// letter case.
std::optional<std::string_view> FieldValue(const Fields& fields, std::string_view name);

// One request as the handler sees it. The body is filled in only for
// operations that read it (the webhook), before they run.
struct Request {
  std::string method;
  std::string target;     // the request-target as sent
  std::string path;       // the decoded path of the target
  std::string raw_query;  // the text after the first "?", undecoded
  Fields headers;
  std::string remote_addr;  // the client's IP address, as the connection shows it

  std::string body;
  bool body_too_large = false;      // the body ran past the server's limit
  std::optional<Error> body_error;  // any other failure while reading the body

  // Cancelled when the client goes away; ends at the response write deadline.
  Context ctx = Context::Background();

  std::optional<std::string_view> Header(std::string_view name) const { return FieldValue(headers, name); }
};

// The rest of a streamed body: each call appends the next piece to out under
// ctx and tells whether more follows. Called on a worker thread, one call at a
// time, each after the piece before it has been written.
using BodyStream = std::function<Result<bool>(const Context& ctx, std::string& out)>;

// One response, built whole in memory and written in one go. The server adds
// Date and the framing (Content-Length); HEAD responses go out without body.
// A response with a stream is the exception: its body is only the first
// piece, and the rest follows piece by piece with chunked transfer coding.
struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  // A body that lives as long as the program (a document built into it),
  // sent from where it is instead of from a copy in body, which stays empty.
  // Never with a stream.
  std::string_view fixed_body;
  bool close = false;  // close the connection once this response is sent
  BodyStream stream;   // the rest of the body, when it is streamed

  // Sets a header, replacing every earlier value of the same name.
  void Set(std::string_view name, std::string_view value);
  // The body to send: fixed_body when it is set, else body.
  std::string_view Body() const { return fixed_body.empty() ? std::string_view(body) : fixed_body; }
};

}  // namespace tarnwick::server
