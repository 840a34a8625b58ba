// The notes on kept connections, as plain data: which connection a later
// get is handed is known by its two ends alone, and the notes never mix two
// connections up, whatever order gets end and begin in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reuse.hpp"

namespace {

using orvex::detail::Ends;
using orvex::detail::Notes;

Ends At(long local_port, const char* local_ip = "127.0.0.1", const char* primary_ip = "127.0.0.1",
        long primary_port = 443) {
  return Ends{local_ip, local_port, primary_ip, primary_port};
}

TEST(Notes, AConnectionIsKnownByBothEndsAndNothingElse) {
  Notes notes;
  notes.kept(At(5000), 7, CURL_HTTP_VERSION_1_1);
  const Notes::Connection* found = notes.find(At(5000));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->socket, 7);
  EXPECT_EQ(found->version, CURL_HTTP_VERSION_1_1);
  struct Other {
    const char* why;
    Ends ends;
  };
  for (const Other& other :
       {Other{"another local port", At(5001)}, Other{"another local address", At(5000, "127.0.0.2")},
        Other{"another peer", At(5000, "127.0.0.1", "127.0.0.3")},
        Other{"another peer port", At(5000, "127.0.0.1", "127.0.0.1", 8443)},
        Other{"no local address", At(5000, nullptr)}}) {
    EXPECT_EQ(notes.find(other.ends), nullptr) << other.why;
  }
}

// A new connection never takes a live connection's note: it takes the room
// a closed one left, or more room, and a known one is updated in place.
TEST(Notes, ANewConnectionNeverTakesALiveConnectionsNote) {
  Notes notes;
  const auto room = static_cast<long>(notes.room());
  for (long port = 0; port < room; ++port) notes.kept(At(port), static_cast<curl_socket_t>(port), 1);
  notes.kept(At(0), 100, 2);  // known: updated, nothing else changes
  EXPECT_EQ(notes.find(At(0))->socket, 100);
  EXPECT_EQ(notes.room(), static_cast<std::size_t>(room));
  notes.kept(At(room), 200, 1);  // no room left: more of it
  for (long port = 0; port <= room; ++port) EXPECT_NE(notes.find(At(port)), nullptr) << port;
  notes.closed(3);  // libcurl closes the connection on socket 3
  EXPECT_EQ(notes.find(At(3)), nullptr);
  const std::size_t grown = notes.room();
  notes.kept(At(room + 1), 300, 1);  // takes the closed one's room
  EXPECT_EQ(notes.room(), grown);
  for (long port = 0; port <= room + 1; ++port) {
    EXPECT_EQ(notes.find(At(port)) != nullptr, port != 3) << port;
  }
}

TEST(Notes, WideningKeepsEveryNote) {
  Notes notes;
  const auto had = static_cast<long>(notes.room());
  for (long port = 0; port < had; ++port) notes.kept(At(port), static_cast<curl_socket_t>(port), 1);
  notes.widen(static_cast<std::size_t>(had) + 4);
  notes.widen(2);  // never narrows
  EXPECT_EQ(notes.room(), static_cast<std::size_t>(had) + 4);
  for (long port = had; port < had + 4; ++port) notes.kept(At(port), static_cast<curl_socket_t>(port), 1);
  for (long port = 0; port < had + 4; ++port) EXPECT_NE(notes.find(At(port)), nullptr) << port;
}

TEST(Notes, AGetRunningOnAConnectionMakesItKnownUntilReleased) {
  Notes notes;
  int a = 0;
  int b = 0;
  const Notes::Use used = notes.use(&a, At(6000));
  const Notes::Connection* running = notes.find(At(6000));
  ASSERT_NE(running, nullptr) << "a connection a get runs on is known before that get ends";
  EXPECT_EQ(running->user, &a);
  EXPECT_EQ(running->socket, CURL_SOCKET_BAD);
  notes.release(&b, Notes::Use{});
  EXPECT_NE(notes.find(At(6000)), nullptr) << "releasing a get that ran on none forgot this one";
  notes.release(&a, used);
  EXPECT_EQ(notes.find(At(6000)), nullptr) << "a connection nobody keeps or runs on is not known";
  notes.use(&a, At(6000));
  notes.kept(At(6000), 9, 2);
  EXPECT_EQ(notes.find(At(6000))->user, nullptr) << "a kept connection still names the get that ended";
}

TEST(Notes, AGetThatEndsOnTheConnectionItRanOnKeepsItsSlotAndTakesNoOther) {
  Notes notes;
  const auto room = static_cast<long>(notes.room());
  int get = 0;
  for (long port = 0; port + 1 < room; ++port) notes.kept(At(port), static_cast<curl_socket_t>(port), 1);
  const Notes::Use used = notes.use(&get, At(room - 1));  // the last free slot, as the get began
  notes.kept(At(room - 1), 50, 1);
  notes.release(&get, used);
  for (long port = 0; port < room; ++port) EXPECT_NE(notes.find(At(port)), nullptr) << port;
  EXPECT_EQ(notes.find(At(room - 1))->user, nullptr);
  EXPECT_EQ(notes.find(At(room - 1))->socket, 50);
  notes.release(&get, notes.use(&get, At(room)));  // nothing kept: the mark goes
  EXPECT_EQ(notes.find(At(room)), nullptr);
}

// Over HTTP/2 several gets run on one connection, and end in any order:
// the latest to begin may end first, and none leaves the connection kept
// while another runs on it.
TEST(Notes, AConnectionGetsRunOnAtOnceStaysKnownUntilTheLastOfThemEnds) {
  Notes notes;
  int first = 0;
  int latest = 0;
  const Notes::Use one = notes.use(&first, At(7000));
  const Notes::Use two = notes.use(&latest, At(7000));  // handed it while the first runs
  notes.release(&latest, two);
  const Notes::Connection* shared = notes.find(At(7000));
  ASSERT_NE(shared, nullptr) << "the latest get's end forgot a connection another still runs on";
  EXPECT_EQ(shared->users, 1U);
  EXPECT_EQ(shared->user, nullptr);
  notes.release(&first, one);
  EXPECT_EQ(notes.find(At(7000)), nullptr);
}

// A get whose connection libcurl closed while it ran, and whose note a new
// connection took, leaves that one's note as it is.
TEST(Notes, ReleasingAClosedConnectionsGetLeavesTheNoteThatTookItsPlace) {
  Notes notes;
  int gone = 0;
  int next = 0;
  const Notes::Use old = notes.use(&gone, At(8000));
  notes.kept(At(8000), 11, 2);
  notes.closed(11);
  notes.use(&next, At(8001));  // the room the closed one left
  notes.release(&gone, old);
  const Notes::Connection* taken = notes.find(At(8001));
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->users, 1U);
  EXPECT_EQ(taken->user, &next);
}

TEST(Notes, AnAddressTooLongToNoteMatchesNothing) {
  Notes notes;
  const std::string longest(63, 'a');
  const std::string too_long(64, 'a');
  notes.kept(At(1, longest.c_str()), 3, 1);
  notes.kept(At(2, too_long.c_str()), 4, 1);
  EXPECT_NE(notes.find(At(1, longest.c_str())), nullptr);
  EXPECT_EQ(notes.find(At(2, too_long.c_str())), nullptr);
}

}  // namespace
