// The client's URL checks and the text it shows: what a hostile feed, server or file could put on
// a listener's terminal, and the layout of tables on any terminal width.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/url.h"
#include "view/format.h"

namespace {

TEST(Urls, CheckedBeforeUse) {
  const struct {
    std::string_view text;
    bool ok;
    std::string_view url_or_why;
  } cases[] = {
      {"https://feeds.example.com/a.rss", true, "https://feeds.example.com/a.rss"},
      {" \t https://feeds.example.com/a.rss\r\n", true, "https://feeds.example.com/a.rss"},
      {"HTTP://Feeds.Example.com/A?x=1#f", true, "HTTP://Feeds.Example.com/A?x=1#f"},
      {"https://user:secret@feeds.example.com/a", true, "https://user:secret@feeds.example.com/a"},
      // An OPML attribute with "&#10;" in it: two URLs on two lines of the library's settings.
      {"http://h/feed.xml\nhttp://attacker/second", false, "has a line break inside"},
      {"http://h/feed.xml\rx", false, "has a line break inside"},
      {"http://h/feed\txml", false, "has a blank inside"},
      {"http://h/feed xml", false, "has a blank inside"},
      {"http://h/\x1b[31mred", false, "has a control character inside"},
      {"http://h/\x7f", false, "has a control character inside"},
      {"http://h/\xc2\x9b"
       "31m",
       false, "has a control character inside"},
      {"ftp://h/feed", false, "is not an absolute http(s) URL"},
      {"feeds.example.com/a.rss", false, "is not an absolute http(s) URL"},
      {"javascript:alert(1)", false, "is not an absolute http(s) URL"},
      {"http://[::1/feed", false, "is not a URL that can be read"},
      {"   ", false, "is empty"},
  };
  for (const auto &c : cases) {
    std::string url = "unchanged", why;
    EXPECT_EQ(check_url(c.text, url, why), c.ok) << c.text;
    EXPECT_EQ(c.ok ? url : why, c.url_or_why) << c.text;
    if (!c.ok) {
      EXPECT_EQ(url, "unchanged");
    }
  }
}

TEST(Urls, RedactedHostsAndKeys) {
  const struct {
    std::string_view url, redacted;
  } redactions[] = {
      {"https://user:secret@feeds.example.com/a.rss", "https://feeds.example.com/a.rss"},
      {"https://feeds.example.com:8443/a?token=abc#x",
       "https://feeds.example.com:8443/a?<redacted>"},
      {"https://h.example/a#only-fragment", "https://h.example/a?<redacted>"},
      {"https://u@h.example", "https://h.example/"},
      // What libcurl cannot read is redacted by the same rule on its text.
      {"http://user:pw@h/feed\nsecond?k=v", "http://h/feed\nsecond?<redacted>"},
      {"not a url ?q", "not a url ?<redacted>"},
  };
  for (const auto &c : redactions) EXPECT_EQ(redact_url(c.url), c.redacted) << c.url;

  EXPECT_EQ(url_host("https://u:p@Feeds.EXAMPLE.com:8080/x"), "feeds.example.com");
  EXPECT_EQ(url_host("http://[::1]:8080/x"), "::1");
  EXPECT_EQ(url_host("ftp://example.com/x"), "");
  EXPECT_EQ(url_key("HTTP://Feeds.Example.COM:80/Show.rss?A=B"),
            url_key("http://feeds.example.com/Show.rss?A=B"));
  EXPECT_NE(url_key("http://feeds.example.com/Show.rss"),
            url_key("http://feeds.example.com/show.rss"));
  EXPECT_EQ(url_path("https://h.example/dir/ep.mp3?x=1.ogg#f.opus"), "/dir/ep.mp3");
  EXPECT_EQ(url_path("https://h.example"), "/");
}

TEST(Text, NothingATerminalActsOnPassesRaw) {
  const struct {
    std::string_view text, shown;
  } cases[] = {
      {"plain Caf\xc3\xa9 \xe6\xb7\xb1\xe5\xa4\x9c", "plain Caf\xc3\xa9 \xe6\xb7\xb1\xe5\xa4\x9c"},
      {"tab\tline\nreturn\r", "tab line return "},
      {"\x1b]0;title\x07", "\xef\xbf\xbd]0;title\xef\xbf\xbd"},
      {"csi\xc2\x9b"
       "2J osc\xc2\x9d"
       "0;x\xc2\x9c",
       "csi\xef\xbf\xbd"
       "2J osc\xef\xbf\xbd"
       "0;x\xef\xbf\xbd"},
      {"del\x7f", "del\xef\xbf\xbd"},
      {"gpj.\xe2\x80\xae"
       "exe",
       "gpj.\xef\xbf\xbd"
       "exe"},                                                         // U+202E
      {"\xe2\x81\xa6iso\xe2\x81\xa9", "\xef\xbf\xbdiso\xef\xbf\xbd"},  // U+2066, U+2069
      // The direction marks and the byte order mark reorder or hide text too.
      {"a\xe2\x80\x8e"
       "b\xe2\x80\x8f"
       "c\xd8\x9c"
       "d\xef\xbb\xbf"
       "e",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c\xef\xbf\xbd"
       "d\xef\xbf\xbd"
       "e"},
      {"para\xe2\x80\xa8"
       "graph",
       "para graph"},
      {"raw\x9b"
       "byte\xff",
       "raw\xef\xbf\xbd"
       "byte\xef\xbf\xbd"},  // an 8-bit CSI, not UTF-8
  };
  for (const auto &c : cases) EXPECT_EQ(terminal_text(c.text), c.shown) << c.text;

  EXPECT_EQ(json_text("[\"a\x7f\xc2\x9b\xe2\x80\xae\xff\",\"\\u001b\"]"),
            "[\"a\\u007f\\u009b\\u202e\\ufffd\",\"\\u001b\"]");
  EXPECT_EQ(cut_bytes("a\xc3\xa9\xc3\xa9", 4), "a\xc3\xa9");
  EXPECT_EQ(cut_bytes("abc", 9), "abc");
}

TEST(Text, WidthsAndCuts) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\xe6\xb7\xb1\xe5\xa4\x9c"), 4u);  // two wide characters
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);                 // e and a combining acute
  EXPECT_EQ(display_width("\xf0\x9f\x8e\xa7"), 2u);          // an emoji
  EXPECT_EQ(fit_width("abcdef", 6), "abcdef");
  EXPECT_EQ(fit_width("abcdef", 4), "abc\u2026");
  EXPECT_EQ(fit_width("\xe6\xb7\xb1\xe5\xa4\x9c\xe6\xb7\xb1", 4), "\xe6\xb7\xb1\u2026");
  EXPECT_EQ(fit_width("abc", 0), "");
  EXPECT_EQ(fit_width("abc", 1), "\u2026");
}

TEST(Text, SizesDurationsDatesCounts) {
  const struct {
    int64_t bytes;
    std::string_view shown;
  } sizes[] = {{-1, "-"},
               {0, "0 B"},
               {999, "999 B"},
               {1500, "1.5 kB"},
               {999949, "999.9 kB"},
               {999950, "1.0 MB"},
               {52000000, "52.0 MB"},
               {INT64_MAX, "9.2 EB"}};
  for (const auto &c : sizes) EXPECT_EQ(size_text(c.bytes), c.shown) << c.bytes;
  EXPECT_EQ(duration_text(-1), "-");
  EXPECT_EQ(duration_text(59), "0:00:59");
  EXPECT_EQ(duration_text(3723), "1:02:03");
  EXPECT_EQ(elapsed_text(7.4), "0:07");
  EXPECT_EQ(elapsed_text(3723), "1:02:03");
  EXPECT_EQ(date_text(0, true), "1970-01-01");
  EXPECT_EQ(date_text(1717401600000, true), "2024-06-03");
  EXPECT_EQ(date_text(-1, true), "");
  EXPECT_EQ(counted(1, "episode"), "1 episode");
  EXPECT_EQ(counted(0, "episode"), "0 episodes");
  EXPECT_EQ(counted(2, "copy", "copies"), "2 copies");
}

// Tables on every width from 20 to 400 columns with cells of every kind: wide characters,
// combining marks, long URLs. A column that gives up more than it has must not underflow.
TEST(Tables, FitEveryWidth) {
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {
      "a", "Harbor Lights ", "\xe6\xb7\xb1\xe5\xa4\x9c", "e\xcc\x81", "\xf0\x9f\x8e\xa7", "-"};
  const std::string long_url = "https://feeds.example.com/" + std::string(2000, 'x');
  auto cell = [&](size_t max_pieces) {
    std::string text;
    for (size_t n = random() % (max_pieces + 1); n > 0; n--)
      text += pieces[random() % pieces.size()];
    return text;
  };
  for (size_t columns : {2u, 5u, 8u}) {
    table t;
    for (size_t i = 0; i < columns; i++) {
      t.header.push_back(i == 0 ? "#" : "HEADING");
      t.right_aligned.push_back(i % 3 == 0);
    }
    t.shrink = columns - 1;
    for (int r = 0; r < 22; r++) {
      std::vector<std::string> row;
      for (size_t i = 0; i < columns; i++)
        row.push_back(i == 0 ? std::to_string(r + 1) : r == 3 && i == 1 ? long_url : cell(4));
      t.rows.push_back(row);
    }
    for (size_t limit = 20; limit <= 400; limit++) {
      std::vector<std::string> lines = t.lines(limit);
      ASSERT_EQ(lines.size(), t.rows.size() + 1);
      for (const std::string &line : lines) ASSERT_LE(display_width(line), limit) << line;
      EXPECT_EQ(lines[1].find_first_not_of(' '), lines[1].find('1')) << "the first column stays";
    }
  }
  table narrow{{"#", "TITLE"}, {true, false}, {{"1", "Short"}, {"22", std::string(50, 't')}}, 1};
  EXPECT_EQ(narrow.lines(0)[1], " 1  Short");
  EXPECT_EQ(narrow.lines(20)[2], "22  " + std::string(15, 't') + "\u2026");
  // At 80 columns the title keeps its room; the URL and the error give it up first.
  const std::string title(36, 'T'), url = "https://feeds.example.com/" + std::string(40, 'u');
  table listing{{"#", "TITLE", "URL", "EPISODES", "UPDATED", "LAST ERROR"},
                {true, false, false, true, false, false},
                {{"1", title, url, "12", "2024-06-03", "HTTP 404 from the server"}},
                1};
  const std::string row = listing.lines(80)[1];
  const size_t title_columns = row.find_last_of('T') - row.find('T') + 1;
  const size_t url_columns = row.find("\u2026", row.find("https")) - row.find("https") + 1;
  EXPECT_GT(title_columns, 2 * url_columns) << row;
}

}  // namespace
