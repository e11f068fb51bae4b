/*
 * Tests for the PtrMessage family: PtrMessage, PtrField, PtrFieldGroup and PtrFieldGroupList,
 * driven through the IMessage, IField, IFieldGroup and IFieldGroupList interfaces. Each test
 * builds values with the setters and reads them back through the getters, the printState text
 * dump, or the getFirst/getNext walk. Each group and each list keeps its own walk cursor, so the
 * order of getNext calls decides what comes back. A dump must leave those cursors where they were.
 * Storing a group or a list makes a deep copy, so changes made to the source afterwards never show
 * in the stored value.
 */
#include "streamport/PtrMessage.h"

#include "Ledra/Universal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

TEST(PtrMessage, TypeAndSessionFieldsKeepTheFirstValue) {
  PtrMessage msg("R2Res");
  EXPECT_STREQ("R2Res", msg.getMsgType());
  EXPECT_STREQ("R2Res", msg.getValueString("35"));
  // setMsgType reports success, but the type that was set first stays. setSessionId follows the
  // same first-value rule below.
  EXPECT_TRUE(msg.setMsgType("Other"));
  EXPECT_STREQ("R2Res", msg.getMsgType());
  EXPECT_EQ(nullptr, msg.getSessionId());
  EXPECT_TRUE(msg.setSessionId("S1"));
  EXPECT_TRUE(msg.setSessionId("S2"));
  EXPECT_STREQ("S1", msg.getSessionId());
  // The session id can be read through getSessionId and also as an ordinary field under
  // IMessage::TAG_SID.
  EXPECT_STREQ("S1", msg.getValueString(IMessage::TAG_SID));
  msg.setValueInt("35", 5); // an existing name keeps its field and kind
  EXPECT_EQ(IField::TYPE_STRING, msg.getField("35")->getDataType());

  // A null type creates no tag 35 field at all, so the message stays empty.
  PtrMessage untyped(nullptr);
  EXPECT_EQ(0, untyped.size());
  EXPECT_EQ(nullptr, untyped.getMsgType());
}

TEST(PtrMessage, Conversions) {
  struct Case {
    const char *what;
    PtrField field;
    int asInt;
    int64_t asLong;
    double asDouble;
    const char *asString; // null: no text
  };
  // A double's text is fixed notation with 60 decimals, so 0.5 reads as "0.5" followed by 59
  // zeros.
  const std::string half = "0.5" + std::string(59, '0');
  // Conversions truncate toward zero (2.5 gives 2, -2.5 gives -2). The int form of a long keeps
  // its low 32 bits: 4294967297 is 2^32+1, giving 1, and INT64_MAX gives -1. Text is parsed from
  // its leading digits ("42xyz" gives 42, "abc" gives 0). 1e300 is clamped to INT32_MAX and
  // INT64_MAX.
  Case cases[] = {
      {"int", PtrField("f", -7), -7, -7, -7.0, "-7"},
      {"double 2.5", PtrField("f", 2.5), 2, 2, 2.5, nullptr},
      {"double -2.5", PtrField("f", -2.5), -2, -2, -2.5, nullptr},
      {"long 2^32+1", PtrField("f", int64_t(4294967297)), 1, 4294967297, 4294967297.0, "4294967297"},
      {"text", PtrField("f", "42xyz"), 42, 42, 42.0, "42xyz"},
      {"text not a number", PtrField("f", "abc"), 0, 0, 0.0, "abc"},
      {"text double", PtrField("f", "1.75"), 1, 1, 1.75, "1.75"},
      {"long text", PtrField("f", "9223372036854775807"), -1, INT64_MAX, 9223372036854775807.0,
       "9223372036854775807"},
      {"null", PtrField("f"), 0, 0, 0.0, nullptr},
      {"huge double", PtrField("f", 1e300), INT32_MAX, INT64_MAX, 1e300, nullptr},
  };
  for (auto &c : cases) {
    EXPECT_EQ(c.asInt, c.field.getValueInt()) << c.what;
    EXPECT_EQ(c.asLong, c.field.getValueLong()) << c.what;
    EXPECT_DOUBLE_EQ(c.asDouble, c.field.getValueDouble()) << c.what;
    // The double cases have no expected text here; their 60-decimal form is checked separately
    // below.
    if (c.asString) {
      EXPECT_STREQ(c.asString, c.field.getValueString()) << c.what;
    }
  }
  PtrField d("d", 0.5);
  EXPECT_EQ(half, d.getValueString());
  PtrField big("b", -1.7976931348623157e308);
  std::string text = big.getValueString(); // the widest double fits
  EXPECT_EQ(std::string::npos, text.find('e'));
  // -DBL_MAX has 309 integer digits, so its text is 1 sign + 309 digits + 1 point + 60 decimals =
  // 371 characters, with no exponent.
  EXPECT_EQ(1u + 309 + 1 + 60, text.size());
  EXPECT_EQ('-', text[0]);

  PtrField bin("bin");
  const unsigned char bytes[] = {1, 0, 2};
  bin.setValueBinary(bytes, 3);
  EXPECT_EQ(IField::TYPE_BINARY, bin.getDataType());
  // A byte array has no text form and converts to 0.
  EXPECT_EQ(nullptr, bin.getValueString());
  EXPECT_EQ(0, bin.getValueInt());
  int count = -1;
  const void *p = bin.getValueBinary(&count);
  ASSERT_EQ(3, count);
  EXPECT_EQ(0, memcmp(bytes, p, 3));
  // An empty byte array is still a byte array: its bytes are there (none),
  // unlike those of a field of another kind.
  PtrField empty("e");
  empty.setValueBinary(nullptr, 0);
  count = -1;
  EXPECT_NE(nullptr, empty.getValueBinary(&count));
  EXPECT_EQ(0, count);
  PtrMessage holder("R2Res");
  holder.setValueBinary("C9000", "", 0);
  count = -1;
  EXPECT_NE(nullptr, holder.getValueBinary("C9000", &count));
  EXPECT_EQ(0, count);
  PtrField notBin("x", 1);
  count = -1;
  // For a field that is not binary, the getter returns null and leaves count unchanged at -1.
  EXPECT_EQ(nullptr, notBin.getValueBinary(&count));
  EXPECT_EQ(-1, count);

  // Setters release the old value; null texts and lists change nothing.
  PtrField f("f", "text");
  // A null text is ignored and the old text stays.
  f.setValue(static_cast<const char *>(nullptr));
  EXPECT_STREQ("text", f.getValueString());
  f.setValue(static_cast<IFieldGroupList *>(nullptr));
  EXPECT_EQ(IField::TYPE_STRING, f.getDataType());
  // Switching the kind to double drops the old value, so no list is reported.
  f.setValueDouble(1.0);
  EXPECT_EQ(IField::TYPE_DOUBLE, f.getDataType());
  EXPECT_EQ(nullptr, f.getValueList());
}

TEST(PtrMessage, DumpOrdersNamesByBytesAndNestsLists) {
  PtrMessage msg("W2");
  msg.setValue("55", "EUR/USD");
  msg.setValueDouble("9082", 1.5);
  msg.setValueLong("268x", int64_t(-3));
  const char raw[] = "zz";
  msg.setValueBinary("96", raw, 2);
  PtrFieldGroup entry;
  entry.setValue("269", "0");
  entry.setValueInt("270", 12);
  PtrFieldGroupList entries;
  // put stores a copy, so the same entry put twice gives two separate groups in the list.
  entries.put(&entry);
  entries.put(&entry);
  msg.setValue("268", &entries);

  std::ostringstream out;
  msg.printState(out);
  const std::string d150 = "1.5" + std::string(59, '0');
  // The list field prints as "list", followed by its groups inside <list>. The double appears in
  // its 60-decimal form. The binary field 96 does not appear in the dump.
  EXPECT_EQ("<message>\n<group>\n"
            "field: 268 = list\n<list>\n"
            "<group>\nfield: 269 = 0\nfield: 270 = 12\n</group>\n"
            "<group>\nfield: 269 = 0\nfield: 270 = 12\n</group>\n"
            "</list>\n"
            "field: 268x = -3\n"
            "field: 35 = W2\n"
            "field: 55 = EUR/USD\n"
            "field: 9082 = " +
                d150 + "\n</group>\n</message>\n",
            out.str());

  // getFirst/getNext walk the same byte order.
  std::string names;
  for (IField *f = msg.getFirst(); f; f = msg.getNext())
    names += std::string(f->getName()) + ",";
  // Names are ordered byte by byte: "268" < "268x" < "35" < "55" < "9082" < "96". Unlike the dump,
  // the walk includes the binary field.
  EXPECT_EQ("268,268x,35,55,9082,96,", names);
  // Once the walk has ended, getNext keeps returning null.
  EXPECT_EQ(nullptr, msg.getNext());
}

namespace {
// What a walk step gave: a value of the group or field, or "(end)".
std::string valueOf(IFieldGroup *group, const char *name) {
  // A null group means the cursor has run past the end of its list.
  if (!group)
    return "(end)";
  const char *value = group->getValueString(name);
  return value ? value : "(none)";
}
// A null field means the group's field walk has ended.
std::string nameOf(IField *field) {
  return field ? field->getName() : "(end)";
}
} // namespace

// A dump is a read: a caller in the middle of walking the message, one of
// its lists and a list nested in that list goes on where it was.
TEST(PtrMessage, DumpLeavesEveryCursorWhereItWas) {
  PtrMessage msg("W");
  PtrFieldGroupList entries;
  for (const char *id : {"a", "b", "c"}) {
    // entry, inner and level are locals rebuilt on each pass. The lists keep copies of them, so
    // the locals can go out of scope.
    PtrFieldGroup entry;
    entry.setValue("id", id);
    PtrFieldGroupList inner;
    for (const char *sub : {"1", "2", "3"}) {
      PtrFieldGroup level;
      level.setValue("sub", (std::string(id) + sub).c_str());
      inner.put(&level);
    }
    entry.setValue("inner", &inner);
    entries.put(&entry);
  }
  msg.setValue("268", &entries);
  msg.setValue("55", "X");

  std::ostringstream first;
  msg.printState(first);

  // This sets four cursors: the message at "268", the outer list at "b", b's inner list at "b2",
  // and b's own field walk at "id".
  ASSERT_EQ("268", nameOf(msg.getFirst()));
  IFieldGroupList *list = msg.getValueList("268");
  ASSERT_NE(nullptr, list);
  EXPECT_EQ("a", valueOf(list->getFirst(), "id"));
  IFieldGroup *b = list->getNext();
  ASSERT_NE(nullptr, b);
  IFieldGroupList *inner = b->getValueList("inner");
  ASSERT_NE(nullptr, inner);
  EXPECT_EQ("b1", valueOf(inner->getFirst(), "sub"));
  EXPECT_EQ("b2", valueOf(inner->getNext(), "sub"));
  ASSERT_EQ("id", nameOf(b->getFirst()));

  std::ostringstream second;
  msg.printState(second);
  // Both dumps match, and the walks below go on from where they stopped before the second dump.
  EXPECT_EQ(first.str(), second.str());

  EXPECT_EQ("b3", valueOf(inner->getNext(), "sub"));
  EXPECT_EQ(nullptr, inner->getNext());
  EXPECT_EQ("inner", nameOf(b->getNext()));
  EXPECT_EQ(nullptr, b->getNext());
  EXPECT_EQ("c", valueOf(list->getNext(), "id"));
  EXPECT_EQ(nullptr, list->getNext());
  EXPECT_EQ("35", nameOf(msg.getNext()));
  EXPECT_EQ("55", nameOf(msg.getNext()));
  EXPECT_EQ(nullptr, msg.getNext());
}

TEST(PtrMessage, ListsHoldDeepCopies) {
  PtrMessage msg("R2Mes");
  msg.setValue("55", "A");
  PtrFieldGroupList list;
  list.put(&msg);
  // A null put is ignored, so the size stays 1.
  list.put(nullptr);
  // A field added after put is missing from the copy, which shows the list took a deep copy.
  msg.setValue("56", "added later");
  ASSERT_EQ(1, list.size());
  IFieldGroup *copy = list.getFirst();
  EXPECT_STREQ("A", copy->getValueString("55"));
  EXPECT_EQ(nullptr, copy->getValueString("56"));
  EXPECT_STREQ("R2Mes", copy->getValueString("35"));

  // A field holding the list copies it as well.
  PtrFieldGroup holder;
  holder.setValue("268", &list);
  // The list now holds 2 groups, but the copy stored in holder still has 1.
  list.put(&msg);
  EXPECT_EQ(1, holder.getValueList("268")->size());
  // Copying holder also copies its list, so the two groups return different list pointers.
  PtrFieldGroup second(holder);
  EXPECT_EQ(1, second.getValueList("268")->size());
  EXPECT_NE(holder.getValueList("268"), second.getValueList("268"));

  // Foreign groups are refused by put, but copied through the interface when
  // a whole foreign list is stored as a value.
  UniversalFieldGroup foreign;
  foreign.setValue("1", "x");
  // put accepts only Ptr groups. It throws an AssertExceptionRtmp by pointer, and the catch block
  // deletes it.
  try {
    list.put(&foreign);
    FAIL() << "no exception";
  } catch (AssertExceptionRtmp *e) {
    EXPECT_NE(nullptr, e->getMessage());
    delete e;
  }
  EXPECT_EQ(2, list.size());
  UniversalFieldGroupList foreignList;
  foreignList.put(&foreign);
  // Building a field from a foreign list copies each group through the interface, so its values
  // stay readable.
  PtrField f("268", &foreignList);
  ASSERT_NE(nullptr, f.getValueList());
  EXPECT_STREQ("x", f.getValueList()->getFirst()->getValueString("1"));

  // putField copies a field of any class; an existing name is kept.
  UniversalField uf("9");
  uf.setValueLong(7);
  // putField copies the field. The second call, with the same name "9", is ignored, so the value
  // stays 7 and the kind stays LONG.
  msg.putField(&uf);
  uf.setValueLong(8);
  msg.putField(&uf);
  EXPECT_EQ(7, msg.getValueLong("9"));
  EXPECT_EQ(IField::TYPE_LONG, msg.getField("9")->getDataType());
}
