// Recognising the encoder's output forms, rewriting them as Annex B, and the
// log lines that say which form came, once per change.
#include <gtest/gtest.h>

#include "encoding/output_form.h"
#include "host_testing/core_fixture.h"
#include "video/avcc.h"

namespace hoplark::host {
namespace {

using Bytes = video::Bytes;
using Kind = OutputForm::Kind;

TEST(OutputFormTest, ClassifiesAndRewrites) {
  struct Case {
    const char* what;
    Bytes in;
    bool allow_avcc;
    OutputForm form;
    Bytes out;
  };
  auto record = *video::avcc_record(Bytes{0x67, 0x42, 0xC0, 0x1F}, Bytes{0x68, 0xCE});
  Bytes record_high = record;
  record_high.insert(record_high.end(), {0xFD, 0xF8, 0xF8, 0x00});
  const Bytes sets = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE};
  const Case cases[] = {
      {"4-byte lengths",
       {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x21, 0xA0},
       false,
       OutputForm::length_prefixed(4),
       {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0}},
      {"Annex B", {0, 0, 0, 1, 0x67, 0x42}, false, OutputForm::annex_b(), {0, 0, 0, 1, 0x67, 0x42}},
      {"3-byte start code", {0, 0, 1, 0x67, 0x42}, false, OutputForm::annex_b(), {0, 0, 1, 0x67, 0x42}},
      {"2-byte lengths", {0, 2, 0x65, 0x88}, false, OutputForm::length_prefixed(2), {0, 0, 0, 1, 0x65, 0x88}},
      {"zero length", {0x00, 0x00, 0x00, 0x00, 0x65}, false, OutputForm::neither(), {0, 0, 0, 0, 0x65}},
      {"forbidden bit", {0x01, 0x02, 0x80, 0x65}, false, OutputForm::neither(), {0x01, 0x02, 0x80, 0x65}},
      {"empty", {}, false, OutputForm::neither(), {}},
      {"zeros only", {0, 0, 0}, false, OutputForm::neither(), {0, 0, 0}},
      {"avcC", record, true, OutputForm::avcc(), sets},
      {"avcC with High's four bytes", record_high, true, OutputForm::avcc(), sets},
      {"avcC not allowed", record, false, OutputForm::neither(), record},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_output(c.in, c.allow_avcc), c.form) << c.what;
    auto [out, form] = to_annex_b(c.in, c.allow_avcc);
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(form, c.form) << c.what;
  }
}

// Annex B with 3-byte start codes whose bytes also form a chain of 4-byte
// lengths: 00 00 01 65 reads as a length of 357. Both readings are sound
// for these bytes, and trying Annex B first would misread every real 4-byte
// length of 256 to 511, so lengths keep coming first; only a buffer whose
// size matches the chain exactly is read as lengths.
TEST(OutputFormTest, ThreeByteStartCodesThatFormALengthChain) {
  Bytes annex_b = {0, 0, 1, 0x65};
  for (int i = 0; i < 357; ++i) annex_b.push_back(static_cast<std::uint8_t>(0x10 + i % 64));
  ASSERT_EQ(annex_b.size(), 361u);
  auto [as_lengths, form] = to_annex_b(annex_b, false);
  EXPECT_EQ(form, OutputForm::length_prefixed(4));
  Bytes expected = {0, 0, 0, 1};
  expected.insert(expected.end(), annex_b.begin() + 4, annex_b.end());
  EXPECT_EQ(as_lengths, expected);

  // One byte more or less and the chain breaks: Annex B, handed on unchanged.
  for (int extra : {-1, 1}) {
    Bytes other = annex_b;
    if (extra < 0)
      other.pop_back();
    else
      other.push_back(0x20);
    auto [out, other_form] = to_annex_b(other, false);
    EXPECT_EQ(other_form, OutputForm::annex_b()) << extra;
    EXPECT_EQ(out, other) << extra;
  }
  // Two 3-byte-start-code units: the second start code is no valid length.
  Bytes two = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE};
  EXPECT_EQ(classify_output(two, false), OutputForm::annex_b());
}

TEST(OutputFormTest, Descriptions) {
  EXPECT_EQ(describe_output_form(OutputForm::annex_b()), "Annex B (start codes)");
  EXPECT_EQ(describe_output_form(OutputForm::length_prefixed(2)), "length-prefixed NAL units (2-byte lengths)");
  EXPECT_EQ(describe_output_form(OutputForm::avcc()), "an avcC record");
  EXPECT_EQ(describe_output_form(OutputForm::neither()), "neither Annex B nor length-prefixed");
}

TEST(OutputFormTest, TheFormIsLoggedOncePerChangeAndAgainAfterAnOpen) {
  host_testing::CoreLog log;
  OutputForms forms(log.sink());
  const Bytes prefixed = {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x21, 0xA0};
  const Bytes prefixed2 = {0, 2, 0x65, 0x88};
  const Bytes annexb = {0, 0, 0, 1, 0x67, 0x42};
  const Bytes neither = {0x12, 0x34};
  EXPECT_EQ(output_as_annex_b(prefixed, forms), (Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0}));
  output_as_annex_b(prefixed, forms);
  output_as_annex_b(prefixed2, forms);
  output_as_annex_b(annexb, forms);
  EXPECT_FALSE(output_as_annex_b({}, forms));
  EXPECT_EQ(output_as_annex_b(neither, forms), neither);
  forms.forget();
  output_as_annex_b(annexb, forms);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "encoder: the MFT's output is length-prefixed NAL units (4-byte lengths): made Annex B here",
                "encoder: the MFT's output is length-prefixed NAL units (2-byte lengths): made Annex B here",
                "encoder: the MFT's output is Annex B (start codes)",
                "encoder: the MFT's output is neither Annex B nor length-prefixed: handed on as it came",
                "encoder: the MFT's output is Annex B (start codes)",
            }));
}

TEST(OutputFormTest, SequenceHeaderFromTheTypesBlob) {
  host_testing::CoreLog log;
  OutputForms forms(log.sink());
  auto record = *video::avcc_record(Bytes{0x67, 0x42, 0xC0, 0x1F}, Bytes{0x68, 0xCE});
  EXPECT_EQ(sequence_header_from_blob(record, forms),
            (Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE}));
  sequence_header_from_blob(record, forms);
  EXPECT_FALSE(sequence_header_from_blob(Bytes(70'000, 1), forms));
  EXPECT_FALSE(sequence_header_from_blob({}, forms));
  EXPECT_TRUE(sequence_header_from_blob(Bytes(65'536, 1), forms));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"encoder: the MFT's sequence header is an avcC record",
                                                   "encoder: the MFT's sequence header is neither Annex B nor "
                                                   "length-prefixed"}));
}

}  // namespace
}  // namespace hoplark::host
