// "user" replies as the cloud sends them: a large one after a full synchronisation, and ones
// made of the agent's own user records.
#pragma once

#include <string>
#include <vector>

#include "lib/protocol/messages.h"
#include "lib/user/context/user_ctx.h"

namespace z7::testing {

// `count` users "user0", "user1", ... with identifiers "id-0", "id-1", ..., every one with a
// verifier and salt of the sizes the directory uses.
protocol::UserInfos DirectoryReply(int count);

// The directory's record of `user`, one version newer than it.
protocol::UserInfo DirectoryRecord(const user::UserCtx& user, std::string privilege = "general");

// The text of a reply with these records, looked up by `id_type` ("ID" or "Username").
std::string ReplyText(std::vector<protocol::UserInfo> users, std::string id_type,
                      std::vector<std::string> not_found = {}, std::vector<std::string> forbidden = {});

}  // namespace z7::testing
