// Tracing arriving objects back to the C-MOVE they belong to.
#include <gtest/gtest.h>

#include "vorlent-dicom/roles/move_registry.hpp"

namespace {

using namespace vorlent_dicom::roles::move_registry;

TEST(MoveRegistryTest, CorrelatesByOriginatorThenBySecondaryKey) {
  MoveRegistry reg;
  reg.register_ticket("run-a", MoveTicket{"VORLENT", 7, "1.2.study.a"});
  reg.register_ticket("run-b", MoveTicket{"VORLENT", 8, "1.2.study.b"});
  reg.register_ticket("run-c", MoveTicket{"OTHER", 9, std::nullopt});

  using Opt = std::optional<Correlation>;
  struct Case {
    std::optional<std::string_view> ae;
    std::optional<std::uint16_t> id;
    std::optional<std::string_view> study;
    Opt expected;
  };
  using namespace std::string_view_literals;
  const std::vector<Case> cases{
      // The originator wins even when the study names another ticket.
      {"VORLENT", 7, "1.2.study.b", Correlation{"run-a", false}},
      {"VORLENT  "sv, 8, std::nullopt, Correlation{"run-b", false}},
      {"VORLENT\0\0"sv, 8, std::nullopt, Correlation{"run-b", false}},
      {" VORLENT", 8, std::nullopt, std::nullopt},
      {"vorlent", 8, std::nullopt, std::nullopt},
      // Right title, other message id: falls back to the study.
      {"VORLENT", 99, "1.2.study.a", Correlation{"run-a", true}},
      {std::nullopt, std::nullopt, "1.2.study.b", Correlation{"run-b", true}},
      {"VORLENT", std::nullopt, "1.2.study.b", Correlation{"run-b", true}},
      // The secondary key is compared as it is.
      {std::nullopt, std::nullopt, "1.2.study.b ", std::nullopt},
      {"OTHER", 10, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reg.correlate(c.ae, c.id, c.study), c.expected)
        << (c.ae ? *c.ae : "-") << " " << (c.id ? *c.id : -1) << " " << (c.study ? *c.study : "-");
  }
  EXPECT_EQ(reg.size(), 3u);  // correlating changes nothing
}

TEST(MoveRegistryTest, RegisterReplacesAndForgetRemoves) {
  MoveRegistry reg;
  reg.register_ticket("run", MoveTicket{"A", 1, "s1"});
  reg.register_ticket("run", MoveTicket{"B", 2, "s2"});
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_FALSE(reg.correlate("A", 1, "s1").has_value());
  EXPECT_EQ(reg.correlate("B", 2, std::nullopt), (Correlation{"run", false}));
  reg.forget("absent");
  reg.forget("run");
  reg.forget("run");
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_FALSE(reg.correlate("B", 2, "s2").has_value());
}

// Runs in a process of its own (one test per process), so it sees the
// counter from its start.
TEST(MoveRegistryTest, MessageIdsStartAtOneAndWrap) {
  EXPECT_EQ(next_message_id(), 1);
  EXPECT_EQ(next_message_id(), 2);
  for (int i = 3; i < 65535; ++i) next_message_id();
  EXPECT_EQ(next_message_id(), 65535);
  EXPECT_EQ(next_message_id(), 0);
  EXPECT_EQ(&MoveRegistry::global(), &MoveRegistry::global());
}

}  // namespace
