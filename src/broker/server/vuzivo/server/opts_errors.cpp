/*
 * Formats configuration problems with their place in the file and hides a context text inside an
 * error's cause chain. NewErrorCtx puts a marked node between a repeated copy of the error text
 * and the wrapped error, and the other context functions recognise such an error by that marker
 * before they read past it.
 */
#include "broker/server/vuzivo/server/opts_errors.h"

#include <fmt/format.h>

#include "base/text.h"

namespace torvan::broker::server::vuzivo::server {

std::string configErr::Source() const {
  if (!token_) return "";
  return fmt::format("{}:{}:{}", token_->SourceFile(), token_->Line(), token_->Position());
}

std::string configErr::Error() const {
  if (!token_) return reason_;
  return fmt::format("{}: {}", Source(), reason_);
}

std::string unknownConfigFieldErr::Error() const {
  return fmt::format("{}: unknown field {}", Source(), base::Quote(field_));
}

std::string configWarningErr::Error() const {
  return fmt::format("{}: invalid use of field {}: {}", Source(), base::Quote(field_), reason_);
}

std::string processConfigErr::Error() const {
  std::string out;
  for (const auto& w : warnings) out += w->Error() + "\n";
  for (const auto& e : errors) out += e->Error() + "\n";
  return out;
}

namespace {

// Marker text of the node that carries an errCtx context; it cannot occur in
// ordinary error texts.
constexpr std::string_view kCtxMarker = "\x1f" "errctx\x1f";

}  // namespace

// The outer node repeats err's text, so the context stays out of a plain Text() call; the original
// is two causes down, where ErrorCtxUnwrap fetches it.
base::Error NewErrorCtx(const base::Error& err, const std::string& ctx) {
  base::Error node = base::Error::WithCause(std::string(kCtxMarker) + ctx, err);
  return base::Error::WithCause(err.Text(), node);
}

bool IsErrorCtx(const base::Error& err) {
  if (!err) return false;
  base::Error c = err.Cause();
  return c && c.Text().starts_with(kCtxMarker);
}

base::Error ErrorCtxUnwrap(const base::Error& err) {
  if (!IsErrorCtx(err)) return {};
  return err.Cause().Cause();
}

std::string ErrorCtxContext(const base::Error& err) {
  if (!IsErrorCtx(err)) return "";
  return err.Cause().Text().substr(kCtxMarker.size());
}

// Recursion goes inward before a context is appended: "boom" wrapped with "a", then with "b",
// gives "boom: a: b". An ordinary error gives its own text.
std::string UnpackIfErrorCtx(const base::Error& err) {
  if (!IsErrorCtx(err)) return err.Text();
  base::Error inner = ErrorCtxUnwrap(err);
  if (IsErrorCtx(inner)) return UnpackIfErrorCtx(inner) + ": " + ErrorCtxContext(err);
  return inner.Text() + ": " + ErrorCtxContext(err);
}

}  // namespace torvan::broker::server::vuzivo::server
