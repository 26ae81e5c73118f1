/*
 * Checks the reserved-address rules and the resolver against fixed address texts. Each table row
 * goes through the rule its table is for and then through isReserved, so the choice made on ":" is
 * tested together with the ranges. Zone handling and look-ups have tests of their own. The
 * look-ups use one numeric host and one empty one, so no name server has to answer.
 */
#include "app/Networking/trusted_ip_policy.h"

#include <gtest/gtest.h>

#include "test-support/coordinator/run_sync.h"

namespace tolvane {
namespace trusted_ip_policy_test {

struct Row {
  const char* address;
  bool reserved;
};

TEST(TrustedIPPolicyTest, IPv4RangesAtTheirEdges) {
  const Row rows[] = {
      {"10.1.2.3", true},         {"100.64.0.1", true},       {"127.0.0.1", true},
      {"169.254.1.1", true},      {"172.16.0.1", true},       {"172.31.255.255", true},
      {"192.0.2.1", true},        {"192.168.1.1", true},      {"0.0.0.0", true},
      {"224.0.0.1", true},        {"239.255.255.250", true},  {"240.0.0.1", true},
      {"255.255.255.255", true},  {"198.18.0.1", true},       {"198.19.255.255", true},
      {"100.63.255.255", false},  {"100.128.0.1", false},     {"172.15.0.1", false},
      {"172.32.0.1", false},      {"169.253.0.1", false},     {"192.1.0.1", false},
      {"223.255.255.255", false}, {"198.17.255.255", false},  {"198.20.0.0", false},
      {"8.8.8.8", false},         {"11.0.0.0", false},        {"126.255.255.255", false},
      // Not four decimal numbers, or not in inet_pton's one spelling: refused.
      {"1.2.3", true},            {"1.2.3.4.5", true},        {"", true},
      {"010.1.2.3", true},        {"0x7f.0.0.1", true},       {"8.8.8.8 ", true},
      {"256.1.1.1", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TrustedIPPolicy::isReservedIPv4(row.address), row.reserved) << row.address;
    EXPECT_EQ(TrustedIPPolicy::isReserved(row.address), row.reserved) << row.address;
  }
}

// Some prefixes end inside a byte, so the rows probe the mask. FEBF gives 0xbf & 0xc0 = 0x80,
// still link-local, while fe7f gives 0x40 and matches neither fe80::/10 nor fec0::/10.
TEST(TrustedIPPolicyTest, IPv6RangesAndEmbeddedIPv4) {
  const Row rows[] = {
      {"::", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},  // another spelling of loopback
      {"fe80::1", true},
      {"FEBF::1", true},
      {"fec0::1", true},
      {"feff::1", true},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"ff02::1", true},
      {"fe7f::1", false},
      {"fbff::1", false},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      // IPv4-mapped, IPv4-compatible, NAT64 and 6to4 forms carry an IPv4 address.
      {"::ffff:192.168.0.1", true},
      {"::ffff:c0a8:1", true},  // the same, in hexadecimal groups
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::8.8.8.8", false},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"2002:c0a8:0101::1", true},  // 6to4 of 192.168.1.1
      {"2002:7f00:1::", true},      // 6to4 of 127.0.0.1
      {"2002:0808:0808::1", false},
      {"not-an-address", true},
      {"1::2::3", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TrustedIPPolicy::isReservedIPv6(row.address), row.reserved) << row.address;
    // "not-an-address" holds no ":", so here it reaches the IPv4 parser instead, which must refuse
    // it as well.
    EXPECT_EQ(TrustedIPPolicy::isReserved(row.address), row.reserved) << row.address;
  }
}

TEST(TrustedIPPolicyTest, ZoneSuffixIsDropped) {
  EXPECT_TRUE(TrustedIPPolicy::isReserved("fe80::1%en0"));
  // The telling case: with the zone left on, inet_pton would reject the text and the answer would
  // be true.
  EXPECT_FALSE(TrustedIPPolicy::isReserved("2001:db8::1%eth0"));
  EXPECT_TRUE(TrustedIPPolicy::isReserved("%%127.0.0.1"));
}

TEST(TrustedIPPolicyTest, ResolvesNumericHostsWithoutTheNetwork) {
  EXPECT_EQ(testing::runSync(TrustedIPPolicy::resolve("127.0.0.1")), std::vector<std::string>{"127.0.0.1"});
  // A failed look-up (nothing to look up) gives the empty list.
  EXPECT_TRUE(testing::runSync(TrustedIPPolicy::resolve("")).empty());
}

}  // namespace trusted_ip_policy_test
}  // namespace tolvane
