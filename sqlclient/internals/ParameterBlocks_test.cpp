/*
 * Compares the exact bytes and the growth of the three parameter blocks with hand-written
 * expectations. Items are inserted through the public methods and read back through Data() and
 * Size(), and the last test covers the longest text a length byte can hold and the first ones that
 * are refused.
 */
#include "sqlclient/internals/ParameterBlocks.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <functional>

#include <string>

#include "sqlclient/Exception.h"

namespace {

using namespace sqlclient_internals;

// The size is passed explicitly because the blocks contain zero bytes, at which a plain C string
// would end.
std::string bytes(const ParameterBlock& block) { return std::string(block.Data(), block.Size()); }

TEST(ParameterBlocksTest, DpbStartsWithItsVersionAndGrowsInSteps) {
  DPB dpb;
  EXPECT_EQ(dpb.Size(), 0);
  EXPECT_EQ(dpb.Data(), nullptr);
  dpb.Insert(isc_dpb_user_name, "abcde");
  EXPECT_EQ(dpb.Capacity(), 128);
  // One version byte, type, length 5 and the text make 8 bytes. The literal is split after \x05
  // because the letters a to e would otherwise be read as part of the hex escape.
  EXPECT_EQ(bytes(dpb), std::string("\x01\x1c\x05"
                                    "abcde",
                                    8));
  dpb.Insert(isc_dpb_password, std::string(200, 'p'));
  EXPECT_EQ(dpb.Size(), 210);
  // The second item needs 202 bytes, more than one step of 128, so two steps are added at once.
  EXPECT_EQ(dpb.Capacity(), 128 + 256);
  dpb.Reset();
  EXPECT_EQ(dpb.Capacity(), 0);

  DPB user;
  user.Insert(isc_dpb_user_name, "a");
  // An empty text still writes its type and a zero length.
  user.Insert(isc_dpb_password, "");
  EXPECT_EQ(bytes(user), std::string("\x01\x1c\x01"
                                     "a\x1d\x00",
                                     6));
}

TEST(ParameterBlocksTest, TpbItemsFollowItsVersion) {
  TPB tpb;
  for (int item : {isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_wait}) tpb.Insert(item);
  tpb.Insert(isc_tpb_lock_write);
  tpb.Insert("T1");
  EXPECT_EQ(bytes(tpb), std::string("\x03\x09\x0f\x11\x06\x0b\x02T1", 9));
}

TEST(ParameterBlocksTest, SpbCarriesOneAndTwoByteLengthsAndQuads) {
  SPB spb;
  spb.InsertString(isc_spb_dbname, 2, std::string(300, 'f'));
  EXPECT_EQ(spb.Size(), 303);
  // The length 300 is 0x012C, stored as 2C 01 after the type byte.
  EXPECT_EQ(bytes(spb).substr(0, 3), std::string("\x6a\x2c\x01", 3));
  SPB other;
  other.Insert(isc_action_svc_restore);
  other.InsertString(isc_spb_user_name, 1, "QX");
  other.InsertByte(isc_spb_prp_write_mode, isc_spb_prp_wm_sync);
  other.InsertQuad(isc_spb_options, 0x1000);
  EXPECT_EQ(bytes(other), std::string("\x02\x1c\x02QX\x0c\x26\x6c\x00\x10\x00\x00", 12));
}

TEST(ParameterBlocksTest, LengthsTheirFieldCannotHoldAreRefused) {
  const std::string text256(256, 'x');
  struct Case {
    std::function<void()> insert;
    std::string context;
  };
  const Case cases[] = {
      {[&] { DPB().Insert(isc_dpb_user_name, text256); }, "DPB::Insert"},
      {[&] { TPB().Insert(text256); }, "TPB::Insert"},
      {[&] { SPB().InsertString(isc_spb_user_name, 1, text256); }, "SPB::InsertString"},
      {[&] { SPB().InsertString(isc_spb_dbname, 2, std::string(65536, 'x')); }, "SPB::InsertString"},
      {[&] { SPB().InsertString(isc_spb_dbname, 3, "x"); }, "IISPB::IISPB"},
  };
  for (const Case& c : cases) {
    try {
      c.insert();
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.context << " accepted the item";
    } catch (const SqlClient::LogicException& error) {
      EXPECT_EQ(error.Origin(), c.context);
    }
  }
  DPB longest;
  longest.Insert(isc_dpb_user_name, std::string(255, 'x'));
  // Where char is signed, the length byte 255 would compare as -1 without the cast.
  EXPECT_EQ(static_cast<unsigned char>(longest.Data()[2]), 255);
}

}  // namespace
