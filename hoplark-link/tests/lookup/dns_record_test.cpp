// Address records in DNS: the id's label and the record's TXT strings.
#include <gtest/gtest.h>

#include "link/address/address_record.h"
#include "link/lookup/dns_record.h"

namespace hoplark::link {
namespace {

EndpointId id_of(std::uint8_t fill) {
  EndpointId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(fill + i * 7);
  return id;
}

TEST(DnsRecordName, IdLabelIsBase32AndReadsBackInAnyCase) {
  EndpointId zeros{};
  EXPECT_EQ(id_label(zeros), std::string(52, 'a'));
  EndpointId ones;
  ones.fill(0xff);
  // 256 bits: 51 full digits and one with four spare zero bits ("q" = 10000).
  EXPECT_EQ(id_label(ones), std::string(51, '7') + "q");
  for (std::uint8_t fill : {0, 1, 0x80, 0xfe}) {
    auto id = id_of(fill);
    auto label = id_label(id);
    ASSERT_EQ(label.size(), 52u);
    EXPECT_EQ(id_from_label(label), id);
    std::string upper = label;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(id_from_label(upper), id);
  }
}

TEST(DnsRecordName, LabelsThatNameNoIdAreRefused) {
  auto good = id_label(id_of(3));
  // Each label is the good one with one character changed, dropped or added
  // (written in place: g++ 12 at -O3 warns falsely on concatenated strings).
  auto with = [&](std::size_t at, char c) {
    auto s = good;
    s[at] = c;
    return s;
  };
  auto longer = good;
  longer.push_back('a');
  struct Case {
    const char* what;
    std::string label;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"one short", good.substr(1)},
      {"one long", longer},
      {"a digit outside the alphabet", with(0, '1')},
      {"padding", with(51, '=')},
      // The last digit carries four spare bits; only zero ones are the id's
      // one spelling.
      {"spare bits set", with(51, 'b')},
  };
  for (const auto& c : cases) EXPECT_FALSE(id_from_label(c.label)) << c.what;
}

TEST(DnsRecordName, NameIsTheRecordLabelTheIdAndTheZone) {
  auto id = id_of(9);
  EXPECT_EQ(dns_record_name(id, "ids.relay.example."), "_hoplark." + id_label(id) + ".ids.relay.example");
  EXPECT_EQ(dns_record_name(id, "ids.relay.example"), "_hoplark." + id_label(id) + ".ids.relay.example");
}

TEST(DnsRecordTxt, SplitsIntoStringsAndJoinsBack) {
  for (std::size_t size : {1u, 254u, 255u, 256u, 511u, 1024u}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
    auto strings = record_txt_strings(bytes);
    EXPECT_EQ(strings.size(), (size + 254) / 255) << size;
    for (const auto& s : strings) EXPECT_LE(s.size(), kTxtStringMax);
    auto back = record_from_txt(strings);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(DnsRecordTxt, AnswersThatCannotBeARecordAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    const char* error;
  };
  std::vector<Case> cases = {
      {"nothing", {}, "a dns answer holds an empty record"},
      {"empty strings", {"", ""}, "a dns answer holds an empty record"},
      {"one byte over the largest record",
       {std::string(255, 'x'), std::string(255, 'x'), std::string(255, 'x'), std::string(255, 'x'),
        std::string(5, 'x')},
       "a dns answer is over the size of an address record (1024 bytes at most)"},
      {"a string longer than DNS allows", {std::string(256, 'x')}, "a dns answer has a text string over 255 bytes"},
  };
  for (const auto& c : cases) {
    auto r = record_from_txt(c.strings);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace hoplark::link
