// A large "user" reply as the cloud sends it after a full synchronisation: every user with a
// verifier and salt of the sizes the directory uses, none of them with a local account.
#pragma once

#include "lib/protocol/messages.h"

namespace z7::testing {

// `count` users "user0", "user1", ... with identifiers "id-0", "id-1", ...
protocol::UserInfos DirectoryReply(int count);

}  // namespace z7::testing
