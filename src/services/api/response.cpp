// The envelope of the statistics and dashboard answers.
#include <cmath>

#include <nlohmann/json.hpp>

#include "pkg/web/web.h"
#include "services/api/server.h"

namespace torvan::services::api {

namespace {

using ojson = nlohmann::ordered_json;

// A number JSON cannot carry fails the encoding, as it would in any strict
// encoder; nothing is answered as null in its place.
base::Error CheckEncodable(const ojson& j) {
  // Has to run before dump, because the library writes NaN and infinities as null without an
  // error.
  switch (j.type()) {
    case ojson::value_t::number_float: {
      double v = j.get<double>();
      if (std::isnan(v)) return base::Error::New("json: unsupported value: NaN");
      if (std::isinf(v)) return base::Error::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return {};
    }
    case ojson::value_t::array:
    case ojson::value_t::object:
      // Iterating over an object yields its values, so arrays and objects share this walk; the
      // first bad number ends it.
      for (const auto& e : j)
        if (auto err = CheckEncodable(e)) return err;
      return {};
    default:
      return {};
  }
}

}  // namespace

Response& Response::SetError(const base::Error& err) {
  Error = true;
  ErrorString = err.Text();
  return *this;
}

Response& Response::SetErrorWithText(std::string text) {
  Error = true;
  ErrorString = std::move(text);
  return *this;
}

Response& Response::SetResponseBody(ojson value) {
  // Shared and const, so the copy of the response that Send puts into the store does not copy the
  // document.
  data_ = std::make_shared<const ojson>(std::move(value));
  return *this;
}

Response& Response::SetHttpCode(int code) {
  httpCode_ = code;
  return *this;
}

// Parses the text so that it is embedded in the envelope as JSON and not as a quoted string. Text
// that does not parse is answered as an error with null data.
base::Error Response::SendData(std::string json) {
  auto j = ojson::parse(json, nullptr, false);
  if (j.is_discarded()) {
    SetErrorWithText("invalid JSON data");
    data_.reset();
  } else {
    data_ = std::make_shared<const ojson>(std::move(j));
  }
  return Send();
}

base::Error Response::Send() {
  ojson data = nullptr;
  Data.clear();
  if (data_) {
    // On a bad number the answer turns into an error and its data stays null.
    if (auto err = CheckEncodable(*data_)) {
      SetError(err);
    } else {
      data = *data_;
      // Text that is not valid UTF-8 is written with U+FFFD in its place.
      Data = data.dump(-1, ' ', false, ojson::error_handler_t::replace);
    }
  }
  // Stored once Error and Data are final: the server's Finish logs from this copy.
  c_->store["result"] = *this;
  ojson doc = ojson::object();
  doc["error"] = Error;
  doc["error_string"] = ErrorString;
  doc["data"] = std::move(data);
  c_->res.status = httpCode_;
  c_->res.Set("Content-Type", "application/json; charset=UTF-8");
  c_->res.body = doc.dump(1, '\t', false, ojson::error_handler_t::replace) + "\n";
  c_->res.written = true;
  return {};
}

// Takes out only the data; the envelope's error fields are not looked at.
base::Error Response::Unmarshal(std::string_view envelope, std::string* data) {
  auto j = ojson::parse(envelope, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error::New("invalid envelope");
  if (data) *data = j.contains("data") ? j["data"].dump() : "null";
  return {};
}

}  // namespace torvan::services::api
