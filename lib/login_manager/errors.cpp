/*
 * Each function returns its own function-local static, built on the first call, so callers share
 * one object and initialisation order between source files does not matter.
 */
#include "lib/login_manager/errors.h"

namespace z7::login_manager {

const base::Error& ErrLoginRequestTimeout() {
  static const base::Error err("login request timeout");
  return err;
}

const base::Error& ErrUserForbidden() {
  static const base::Error err("user forbidden");
  return err;
}

const base::Error& ErrInternal() {
  static const base::Error err("Internal error");
  return err;
}

const base::Error& ErrCallerGone() {
  static const base::Error err("look-up given up: the caller has gone");
  return err;
}

}  // namespace z7::login_manager
