/*
 * Ties the wire error enums to the standard error_code machinery. One category gives each WireErrc
 * its text and maps the limit codes and the time-out to a broader condition; the other category
 * decides which foreign codes match such a condition. Comparing a code with a WireCondition
 * consults both categories, so the two classes work as halves of one test. The make functions pair
 * an enum value with its category.
 */
#include "transport/Error.hpp"

#include <asio/error.hpp>

namespace tessel::transport {
namespace {

class WireCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessel.wire"; }

  std::string message(int ev) const override {
    // The switch has no default label, so a compiler can warn when a new enumerator lacks a text.
    // Values outside the enum, such as 0, fall through to the text at the end.
    switch (static_cast<WireErrc>(ev)) {
      case WireErrc::NeedMore:
        return "more bytes needed";
      case WireErrc::Truncated:
        return "input ends inside a record";
      case WireErrc::LyingLength:
        return "length field exceeds the bytes present";
      case WireErrc::UnknownRecord:
        return "unknown record type";
      case WireErrc::InvalidRecordSequence:
        return "framing record out of sequence";
      case WireErrc::InvalidRecord:
        return "invalid record content";
      case WireErrc::UnknownDictionaryString:
        return "unknown dictionary string";
      case WireErrc::MalformedXml:
        return "malformed XML";
      case WireErrc::InvalidUtf8:
        return "invalid UTF-8";
      case WireErrc::InvalidUtf16:
        return "invalid UTF-16";
      case WireErrc::DepthExceeded:
        return "maximum nesting depth exceeded";
      case WireErrc::StringContentQuotaExceeded:
        return "maximum string content length exceeded";
      case WireErrc::ArrayLengthQuotaExceeded:
        return "maximum array length exceeded";
      case WireErrc::BytesPerReadQuotaExceeded:
        return "maximum bytes per read exceeded";
      case WireErrc::NameTableQuotaExceeded:
        return "maximum name table char count exceeded";
      case WireErrc::SessionTableLimitExceeded:
        return "session string table limit exceeded";
      case WireErrc::EnvelopeTooLarge:
        return "record exceeds the size limit";
      case WireErrc::FramingFault:
        return "peer sent a framing fault";
      case WireErrc::StreamUpgraded:
        return "stream upgraded to another protocol";
      case WireErrc::InvalidArgument:
        return "invalid argument for the writer";
      case WireErrc::ConnectionRefused:
        return "connection refused";
      case WireErrc::ConnectionFailed:
        return "connection failed";
      case WireErrc::ConnectionClosed:
        return "connection closed by the server";
      case WireErrc::TimedOut:
        return "timed out";
      case WireErrc::ChannelFaulted:
        return "channel is faulted";
      case WireErrc::ChannelClosed:
        return "channel is closed";
      case WireErrc::ChannelAborted:
        return "channel was aborted";
      case WireErrc::InvalidAddress:
        return "invalid endpoint address";
    }
    return "unknown wire error";
  }

  // Makes a test such as ec == WireCondition::QuotaExceeded work: DepthExceeded has the value 11
  // here and maps to condition 1 of the other category. A new limit code must be added to this
  // list, or that test will not see it.
  std::error_condition default_error_condition(int ev) const noexcept override {
    switch (static_cast<WireErrc>(ev)) {
      case WireErrc::DepthExceeded:
      case WireErrc::StringContentQuotaExceeded:
      case WireErrc::ArrayLengthQuotaExceeded:
      case WireErrc::BytesPerReadQuotaExceeded:
      case WireErrc::NameTableQuotaExceeded:
      case WireErrc::SessionTableLimitExceeded:
      case WireErrc::EnvelopeTooLarge:
        return make_error_condition(WireCondition::QuotaExceeded);
      case WireErrc::TimedOut:
        return make_error_condition(WireCondition::TimedOut);
      default:
        // Codes without a group stand for themselves: the condition keeps the same number and
        // category, so it matches neither WireCondition.
        return {ev, *this};
    }
  }
};

class WireConditionCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessel.wire.condition"; }
  std::string message(int ev) const override {
    switch (static_cast<WireCondition>(ev)) {
      case WireCondition::QuotaExceeded:
        return "a quota or size limit was exceeded";
      case WireCondition::TimedOut:
        return "timed out";
    }
    return "unknown wire condition";
  }

  // Time-outs reported by the operating system or by Asio (which has a system category of its
  // own) count as TimedOut too.
  bool equivalent(const std::error_code& code, int condition) const noexcept override {
    if (condition == static_cast<int>(WireCondition::TimedOut) &&
        (code.category() == std::generic_category() || code.category() == std::system_category() ||
         code.category() == asio::error::get_system_category())) {
      return code.value() == static_cast<int>(std::errc::timed_out);
    }
    // The base version accepts only a code of this same category with the same value.
    // WireErrc::TimedOut does not pass here but on the other side of the comparison, through
    // default_error_condition above.
    return std::error_category::equivalent(code, condition);
  }
};

}  // namespace

// Categories are compared by address, so there must be a single object that everyone refers to.
// The local static is created on first use, in a thread-safe way, and can thus be used during the
// start-up of other statics.
const std::error_category& WireCategory() noexcept {
  static const WireCategoryImpl category;
  return category;
}

const std::error_category& WireConditionCategory() noexcept {
  static const WireConditionCategoryImpl category;
  return category;
}

// Found by argument-dependent lookup when a WireErrc converts to an error_code, which is what lets
// a function returning std::error_code simply return WireErrc::MalformedXml. The enum starts at 1,
// so none of its values reads as success.
std::error_code make_error_code(WireErrc e) noexcept {
  return {static_cast<int>(e), WireCategory()};
}

// The separate category matters because the numbers overlap: 1 is QuotaExceeded here but NeedMore
// among the codes.
std::error_condition make_error_condition(WireCondition c) noexcept {
  return {static_cast<int>(c), WireConditionCategory()};
}

}  // namespace tessel::transport
