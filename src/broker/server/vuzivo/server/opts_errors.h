// Configuration problems with their place in the file, the collection of all
// problems of one file, and errors with an added context text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "broker/server/vuzivo/conf/parse.h"

namespace torvan::broker::server::vuzivo::server {

// A configuration value with its file, line and position.
using token = conf::Token;
using tokenPtr = std::shared_ptr<conf::Token>;

// A rejected value: "file:line:pos: reason", or the reason alone without a token.
class configErr {
 public:
  configErr(tokenPtr tk, std::string reason) : token_(std::move(tk)), reason_(std::move(reason)) {}
  virtual ~configErr() = default;

  // "%s:%d:%d" of the token's file, line and position.
  std::string Source() const;
  virtual std::string Error() const;

  const tokenPtr& tok() const { return token_; }
  const std::string& reason() const { return reason_; }

 protected:
  tokenPtr token_;
  std::string reason_;
};

// A key no reader knows: "file:line:pos: unknown field %q".
class unknownConfigFieldErr : public configErr {
 public:
  unknownConfigFieldErr(tokenPtr tk, std::string field)
      : configErr(std::move(tk), ""), field_(std::move(field)) {}
  std::string Error() const override;
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// An accepted but deprecated use: "file:line:pos: invalid use of field %q: reason".
class configWarningErr : public configErr {
 public:
  configWarningErr(tokenPtr tk, std::string field, std::string reason)
      : configErr(std::move(tk), std::move(reason)), field_(std::move(field)) {}
  std::string Error() const override;
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

using configErrPtr = std::shared_ptr<const configErr>;
using errorList = std::vector<configErrPtr>;

// Every error and warning of one file, in the order found.
struct processConfigErr {
  errorList errors;
  errorList warnings;

  // Each warning's text and a line feed, then each error's text and a line feed.
  std::string Error() const;
  const errorList& Warnings() const { return warnings; }
  const errorList& Errors() const { return errors; }
};

// errCtx: an error with a context text. Error() of the result is the wrapped
// error's text alone, and Is() still finds the wrapped error.
base::Error NewErrorCtx(const base::Error& err, const std::string& ctx);
// True for an error made by NewErrorCtx.
bool IsErrorCtx(const base::Error& err);
// The wrapped error (empty for an error that is not an errCtx).
base::Error ErrorCtxUnwrap(const base::Error& err);
// The context text (empty for an error that is not an errCtx).
std::string ErrorCtxContext(const base::Error& err);
// The innermost text followed by every context, inside out, each after ": ".
std::string UnpackIfErrorCtx(const base::Error& err);

}  // namespace torvan::broker::server::vuzivo::server
