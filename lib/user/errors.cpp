/*
 * Defines the fixed errors of the account operations. Each is a function-local static, built on
 * the first call and returned by reference, so callers get the same object to compare against.
 */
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

const base::Error& ErrSystemAccount() {
  static const base::Error err("a system account is never a directory account");
  return err;
}

const base::Error& ErrAmbiguousAccount() {
  static const base::Error err("local accounts differ only in case; neither is managed");
  return err;
}

}  // namespace z7::user
