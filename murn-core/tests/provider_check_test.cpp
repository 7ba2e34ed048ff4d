#include "murn/provider_check.h"

#include <gtest/gtest.h>

#include "murn/json.h"
#include "support/https_fake.h"
#include "support/temp_dir.h"

namespace murn {
namespace {

using testing::HttpsFake;
using testing::ScopedEnv;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const char* const checked[] = {"openai", "google", "deepseek", "anthropic", "openrouter"};
const std::string not_accepted = "That key was not accepted. Check you copied all of it, or make a new one.";

std::string env_name(std::string id) {
  for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "MURN_TEST_PROVIDER_ORIGIN_" + id;
}

class ProviderCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake.ok()) GTEST_SKIP() << "python3 or openssl missing";
  }
  // Points every provider at the fake, trusting `ca` (the fake's own certificate by default).
  std::vector<std::unique_ptr<ScopedEnv>> point_at_fake(const std::string& ca = "") {
    std::vector<std::unique_ptr<ScopedEnv>> envs;
    for (auto id : checked) envs.push_back(std::make_unique<ScopedEnv>(env_name(id).c_str(), fake.origin().c_str()));
    envs.push_back(std::make_unique<ScopedEnv>("MURN_TEST_CA_FILE", (ca.empty() ? fake.cert() : ca).c_str()));
    envs.push_back(std::make_unique<ScopedEnv>("MURN_TEST_KEY_CHECK_TIMEOUT_MS", "1000"));
    return envs;
  }
  std::string verdict(std::string_view provider, const std::string& key) {
    return verify_api_key(provider, key).value_or("<accepted>");
  }
  HttpsFake fake;
};

TEST_F(ProviderCheck, JudgesTheKeyByTheStatusAlone) {
  auto env = point_at_fake();
  for (auto id : checked) {
    const std::string unreachable = provider_name(id) + " didn't answer. Check your internet connection and try again.";
    const std::pair<std::string, std::string> cases[] = {
        {"sk-good", "<accepted>"},
        {"status-204", "<accepted>"},
        {"status-401", not_accepted},
        {"status-403", not_accepted},
        {"status-404", not_accepted},
        {"status-429", not_accepted},
        {"status-500", not_accepted},
        {"status-503", not_accepted},
        {"hang", unreachable},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(verdict(id, key), expected) << id << " " << key;
  }
}

TEST_F(ProviderCheck, UntrustedCertificateIsNoAnswer) {
  auto env = point_at_fake(fake.stranger_cert());
  CaptureStderr();
  EXPECT_EQ(verdict("anthropic", "sk-ant-secret"),
            "Anthropic didn't answer. Check your internet connection and try again.");
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("[MURN] Key verification could not reach anthropic: ", 0), 0u) << err;
  EXPECT_EQ(err.find("sk-ant-secret"), std::string::npos);
  EXPECT_EQ(err.find(fake.origin()), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ProviderCheck, SendsEachProvidersRequest) {
  auto env = point_at_fake();
  for (auto id : checked) ASSERT_EQ(verdict(id, " sk-a b&c/d"), "<accepted>") << id;
  auto lines = fake.requests();
  ASSERT_EQ(lines.size(), 5u);
  std::vector<json> r;
  for (const auto& l : lines) r.push_back(json::parse(l));
  EXPECT_EQ(r[0]["path"], "/v1/models");
  EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer  sk-a b&c/d");  // the leading space is kept
  EXPECT_EQ(r[1]["path"], "/v1beta/models");
  EXPECT_EQ(r[1]["raw_query"], "key=+sk-a+b%26c%2Fd");
  EXPECT_FALSE(r[1]["headers"].contains("authorization"));
  EXPECT_EQ(r[2]["path"], "/v1/models");
  EXPECT_EQ(r[2]["headers"]["authorization"], "Bearer  sk-a b&c/d");
  EXPECT_EQ(r[3]["path"], "/v1/models");
  EXPECT_EQ(r[3]["headers"]["x-api-key"], "sk-a b&c/d");  // the server trims header values
  EXPECT_EQ(r[3]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(r[4]["path"], "/api/v1/key");
  EXPECT_EQ(r[4]["headers"]["authorization"], "Bearer  sk-a b&c/d");
}

TEST_F(ProviderCheck, RefusesWithoutARequest) {
  auto env = point_at_fake();
  EXPECT_EQ(verdict("openai", ""), not_accepted);
  EXPECT_EQ(verdict("openai", " \t "), not_accepted);
  CaptureStderr();
  EXPECT_EQ(verdict("groq", "gsk_real_looking_key"), "That provider isn't supported.");
  EXPECT_EQ(verdict("OpenAI", "sk-x"), "That provider isn't supported.");
  EXPECT_EQ(verdict("openai", "sk-x\r\nX-Injected: 1"),
            "OpenAI didn't answer. Check your internet connection and try again.");
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("[MURN] Key check asked for an unknown provider: groq\n"), std::string::npos);
  EXPECT_EQ(err.find("X-Injected"), std::string::npos);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ProviderCheck, LogsNamesAndStatusesOnly) {
  auto env = point_at_fake();
  CaptureStderr();
  (void)verify_api_key("openrouter", "sk-or-good");
  (void)verify_api_key("openrouter", "status-401");
  (void)verify_api_key("openrouter", "status-429");
  EXPECT_EQ(GetCapturedStderr(),
            "[MURN] Key verification for openrouter: accepted (200 OK)\n"
            "[MURN] Key verification for openrouter: refused (401 Unauthorized)\n"
            "[MURN] Key verification for openrouter: refused (429 Too Many Requests)\n");
}

TEST(ProviderCheckCommand, AnswersNullOrTheSentence) {
  EXPECT_EQ(provider_verify_key("groq", "x").error(), "That provider isn't supported.");
  EXPECT_EQ(provider_verify_key("openai", "  ").error(), not_accepted);
  EXPECT_EQ(unreachable_message("deepseek"), "DeepSeek didn't answer. Check your internet connection and try again.");
  EXPECT_EQ(provider_name("x-unknown"), "x-unknown");
}

}  // namespace
}  // namespace murn
