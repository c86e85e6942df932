// The locale the shell leaves the process in: the user's, except numbers, which libmpv needs
// read and written the C way. The session runs the tests under the users' ru_RU.UTF-8.
#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string category(int which) {
  const char* name = std::setlocale(which, nullptr);
  return name ? name : "";
}

TEST(Locale, NumbersTheCWayAndTheRestAsTheUserSetIt) {
  const char* all = std::getenv("LC_ALL");
  const char* lang = std::getenv("LANG");
  std::string user = all && *all ? all : lang && *lang ? lang : "";
  ASSERT_EQ(user, "ru_RU.UTF-8") << "the session sets the users' locale";
  EXPECT_EQ(category(LC_NUMERIC), "C");
  EXPECT_STREQ(std::localeconv()->decimal_point, ".");
  for (int which : {LC_CTYPE, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES}) EXPECT_EQ(category(which), user) << which;
}

}  // namespace
