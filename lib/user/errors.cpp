#include "lib/user/errors.h"

namespace z7::user {

const base::Error& ErrUserExistsWhileRename() {
  static const base::Error err("user already exists while rename");
  return err;
}

const base::Error& ErrDupLogout() {
  static const base::Error err("ErrorDupLogout");
  return err;
}

const base::Error& ErrUserEnumDone() {
  static const base::Error err("user enum done");
  return err;
}

}  // namespace z7::user
