#include "murn/findings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace f = murn::findings;

namespace {

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}
std::string body(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "Xq7Lm2Rt9Vw4Kz8Jd3Hn6";
  s.resize(n);
  return s;
}
std::string aws_key() { return cat({"AK", "IA", "QX7LM2RT9VW4KZ8J"}); }
std::string gh_token() { return cat({"gh", "p_", body(36)}); }
std::string pem_body() { return body(64); }

const std::string kNothing = "None of your files were changed, and nothing was saved to your project's history.";

}  // namespace

TEST(ScanContent, OneFindingPerLabelInRuleOrder) {
  const std::string text = gh_token() + "\n" + aws_key() + " " + aws_key() + "\n" + aws_key();
  auto found = f::scan_content("src/app.js", text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (f::Finding{"src/app.js", "an AWS access key"}));
  EXPECT_EQ(found[1].label, "a GitHub access token");
  EXPECT_EQ(found[1].engine, "VELMOR");

  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body() + "\n-----END RSA PRIVATE KEY-----\n";
  found = f::scan_content("k.pem", pem + pem);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "a private key");

  EXPECT_TRUE(f::scan_content("a", cat({"xo", "xb-", "1234567890-", body(24)})).empty());  // message-only shape
  EXPECT_TRUE(f::scan_content("a", "plain text").empty());
}

TEST(RedactContent, Table) {
  const std::string key = aws_key();
  EXPECT_FALSE(f::redact_content("nothing here"));
  EXPECT_EQ(f::redact_content(key), "[REDACTED]");
  EXPECT_EQ(f::redact_content("a " + key + " b " + key), "a [REDACTED] b [REDACTED]");
  EXPECT_FALSE(f::redact_content(cat({"xo", "xb-", "1234567890-", body(24)})));

  const std::string json = cat({"{\"k\": \"-----BEGIN PRIVATE KEY-----\\n", pem_body().substr(0, 30), "\\n",
                                pem_body().substr(30), "\\n-----END PRIVATE KEY-----\\n\"}"});
  EXPECT_EQ(f::redact_content(json),
            "{\"k\": \"-----BEGIN PRIVATE KEY-----[REDACTED]-----END PRIVATE KEY-----\\n\"}");
  // An AWS key inside a private-key body is one marker with the body.
  const std::string nested = "-----BEGIN PRIVATE KEY-----\n" + pem_body() + "\n" + key + "\n" + pem_body() +
                             "\n-----END PRIVATE KEY-----";
  EXPECT_EQ(f::redact_content(nested), "-----BEGIN PRIVATE KEY-----[REDACTED]-----END PRIVATE KEY-----");
}

TEST(Refusal, OneAndSeveralFindings) {
  EXPECT_FALSE(f::refusal({}));
  std::vector<f::Finding> one = {{"index.html", "an AWS access key"}};
  EXPECT_EQ(*f::refusal(one),
            "I found what looks like an AWS access key in index.html, so I stopped the build. Anyone who can see your "
            "files could use that key. " + kNothing +
                " Ask for the change again, and say the key must stay out of your files.");
  std::vector<f::Finding> hidden = {{"../x.js", "a private key"}};
  EXPECT_EQ(f::refusal(hidden)->find("I found what looks like a private key in one of the files, so I stopped"), 0u);

  auto two = f::scan_content("app.js", aws_key() + " " + gh_token());
  EXPECT_EQ(*f::refusal(two),
            "I found what looks like a secret in 2 places: an AWS access key in app.js; a GitHub access token in "
            "app.js, so I stopped the build. Anyone who can see your files could use those keys. " + kNothing +
                " Ask for the change again, and say the keys must stay out of your files.");
}

TEST(BuildRefusal, PlanOutcomes) {
  std::vector<f::Finding> plan = {{".murn/truth/blueprints/p1.json", "an AWS access key"},
                                  {".murn/truth/blueprints/p1.json", "an AWS access key"},
                                  {".murn/truth/blueprints/p1.json", "a GitHub access token"}};
  std::vector<f::Finding> files = {{"a.js", "an AWS access key"}, {"b.js", "a private key"}, {"a.js", "x"}};
  const std::string head =
      "I found what looks like an AWS access key and a GitHub access token in the plan for this build, so I stopped "
      "the build. I save the message you typed into the plan, so a key pasted into the chat ends up there too.";
  const std::string tail = " " + kNothing + " Ask for the change again, without pasting the key.";
  EXPECT_EQ(*f::build_refusal({}, plan, f::PlanOutcome::nothing_cut), head + tail);
  EXPECT_EQ(*f::build_refusal({}, plan, f::PlanOutcome::key_cut_out),
            head + " I took the key out of the saved plan." + tail);
  EXPECT_EQ(*f::build_refusal(files, plan, f::PlanOutcome::plan_deleted),
            head + " I deleted the saved plan, because that was the only way to get the key out of it." +
                " I also found what looks like a key in a.js and b.js." + tail);
  auto stuck = *f::build_refusal(files, plan, f::PlanOutcome::still_there);
  EXPECT_EQ(stuck.find("I found what looks like an AWS access key and a GitHub access token in the plan"), 0u);
  EXPECT_NE(stuck.find("That key is still in a file on your computer"), std::string::npos);
  EXPECT_EQ(stuck.find("a.js"), std::string::npos);
  EXPECT_NE(stuck.find("\n\nThe file is in your project folder:\n.murn/truth/blueprints/p1.json"), std::string::npos);
  EXPECT_FALSE(f::build_refusal({}, {}, f::PlanOutcome::nothing_cut));
  EXPECT_EQ(f::build_refusal(files, {}, f::PlanOutcome::plan_deleted), f::refusal(files));
}

TEST(StuckKeyMessage, FileForm) {
  std::vector<std::string> labels = {"a private key"};
  EXPECT_EQ(f::stuck_key_message(labels, ".murn/truth/blueprints/old.json", false),
            "I won't build in this project while a file in it holds what looks like a private key. I couldn't remove "
            "the key from that file. This is a security risk: anyone who gets the file can use the key. Delete the "
            "file yourself, then build again.\n\nThe file is in your project folder:\n.murn/truth/blueprints/old.json");
}

TEST(ReportedFinding, Json) {
  using murn::ordered_json;
  EXPECT_EQ(f::to_json(f::ReportedFinding{f::ColourNotChecked{{f::CouldNotCheckReason::Why::decisions_unreadable, 2}}}).dump(),
            R"({"detail":{"finding":"colour_not_checked","reason":{"why":"decisions_unreadable","count":2}}})");
  EXPECT_EQ(f::to_json(f::ReportedFinding{f::ColourNotChecked{}}).dump(),
            R"({"detail":{"finding":"colour_not_checked","reason":{"why":"decisions_unreachable"}}})");
  EXPECT_EQ(f::to_json(f::ReportedFinding{f::SecretFinding{"a.js", f::SecretKind::github_access_token}}).dump(),
            R"({"detail":{"finding":"secret","path":"a.js","kind":"github_access_token"}})");
  EXPECT_EQ(f::to_json(f::ReportedFinding{f::ColourNearMiss{"a.css", "#ff0001", "#ff0000", "brand"}}).dump(),
            R"({"detail":{"finding":"colour_near_miss","path":"a.css","found":"#ff0001","decided":"#ff0000","role":"brand"}})");
  EXPECT_EQ(f::to_json(f::ReportedFinding{f::ColourUncheckable{"brandish", "brand"}}).dump(),
            R"({"detail":{"finding":"colour_uncheckable","value":"brandish","role":"brand"}})");
  EXPECT_EQ(f::secret_kind_for("an OpenAI API key"), f::SecretKind::openai_api_key);
  EXPECT_EQ(f::secret_kind_for("a Slack token"), std::nullopt);
}
