#include "lib/ipc/request_handler.h"

#include <optional>
#include <string>

#include "lib/ipc/encrypted_channel.h"
#include "lib/ipc/log.h"
#include "lib/ipc/respond.h"

namespace z7::ipc {

const base::Error& ErrClientEndedAfterLookUp() {
  static const base::Error err("client ended after the look-up");
  return err;
}

namespace {

void signIn(const Handshake& handshake, const SignInScope& scope, bool& authenticated, std::string_view data,
            ChannelPipe& channel) {
  auto key = handshake(data, channel, scope);
  if (!key) {
    // A client that only looked its user up has ended well, and the handshake said so.
    if (!key.error().Is(ErrClientEndedAfterLookUp())) Log().Warn("SRP failed");
    return;
  }
  auto encrypted = NewEncryptedChannel(*key);
  if (!encrypted) {
    Log().Error("NewEncryptedChannel ({})", encrypted.error());
    return;
  }
  channel.AddPipe(std::move(*encrypted));
  authenticated = true;
}

}  // namespace

void handleRequest(const Router& routes, const Handshake& handshake, const SignInScope& scope, bool& authenticated,
                   std::string_view body, ChannelPipe& channel) {
  auto request = ParseRequest(body);
  if (!request) {
    Log().Error("Fail to parse request ({}, {})", request.error(), body);
    responseError(channel, code::kMalformedRequest, "invalid request");
    return;
  }
  if (request->action == "auth") {
    signIn(handshake, scope, authenticated, request->data, channel);
    return;
  }
  const Config* route = routes.Route(request->action);
  if (route == nullptr) {
    Log().Error("Request of unknown action ({})", request->action);
    responseError(channel, code::kMalformedRequest, "invalid request");
    return;
  }

  Response response;
  // A refused action skips its handler, and AfterHandle with it, but its refusal is encoded and
  // written on the same path as a normal response.
  const bool run = !route->NeedAuthenticated || authenticated;
  if (run) {
    response = route->Handler->Handle(request->data);
  } else {
    response.SetData(false, ErrorResult{code::kActionRequires, "action requires"}.ToJson());
  }

  // Holds a failure back so that AfterHandle runs before the error is sent.
  std::optional<ErrorResult> failed;
  if (auto text = EncodeJson(response.ToJson()); !text) {
    Log().Error("Encode response failed ({})", text.error());
    failed = ErrorResult{code::kFailure, "encode response failed"};
  } else if (auto written = channel.Write(*text); !written) {
    Log().Error("Send response failed ({})", written.error());
    failed = ErrorResult{code::kFailure, "write response failed"};
  }
  // Runs even if encoding or writing failed, and receives the handler's own response, not the
  // error that replaces it.
  if (run) route->Handler->AfterHandle(response);
  if (failed) responseError(channel, failed->code, failed->reason);
}

}  // namespace z7::ipc
