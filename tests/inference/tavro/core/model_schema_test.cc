/*
 * Checks the model format from both sides: tables written by raw slot number are read through the
 * accessors, and models made with the builders are verified, unpacked into objects and packed
 * again. Small helpers assemble a model around given operators; the bytes then go through
 * verifyModel before GetNet reads them. The refusal tests feed the verifier unknown tags,
 * truncated buffers, a nameless attribute, random byte changes and loops nested too deep. In the
 * helpers and tests, child vectors and tables are finished before their parent table is opened,
 * because FlatBuffers cannot build one table inside another.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "inference/tavro/schema/model.h"
#include "inference/tavro/support/model_builder.h"

namespace Tavro {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::uoffset_t;

// Vtable slot of field `id`, as the format defines it.
constexpr flatbuffers::voffset_t slot(int id) {
  // Two 16-bit size entries come first in a vtable, then one 16-bit entry per field: field 0 is at
  // 4 and field 4 at 12.
  return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

std::vector<uint8_t> bytesOf(const FlatBufferBuilder& builder) {
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// A model of the given operators, already written into `builder`.
std::vector<uint8_t> finishNet(FlatBufferBuilder& builder, std::vector<Offset<Op>> ops) {
  // The offsets in ops must come from this same builder. The list is written before NetBuilder
  // opens its table, and the result is a copy that outlives the builder.
  const auto list = builder.CreateVector(ops);
  NetBuilder net(builder);
  net.add_oplist(list);
  builder.Finish(net.Finish());
  return bytesOf(builder);
}

// An operator with an empty parameter table under the given tag.
Offset<Op> opWithEmptyTable(FlatBufferBuilder& builder, uint8_t tag) {
  // The raw start and end calls make a table without fields, which can stand for the parameters of
  // whatever tag is given. The operator's own type is left unset and reads as its default.
  const uoffset_t start = builder.StartTable();
  const Offset<void> table(builder.EndTable(start));
  const auto outputs = builder.CreateVector(std::vector<int>{0});
  OpBuilder op(builder);
  op.add_outputIndexes(outputs);
  op.add_main_type(static_cast<OpParameter>(tag));
  op.add_main(table);
  return op.Finish();
}

bool fieldPresent(const void* table, flatbuffers::voffset_t field) {
  // An offset of 0 means the field was not written. This tells an absent field from one stored
  // with its default value, which the accessors cannot do.
  return reinterpret_cast<const flatbuffers::Table*>(table)->GetOptionalFieldOffset(field) != 0;
}

TEST(ModelSchema, FieldsLieInTheSlotsOfTheFormat) {
  // Written by slot number alone, read through the generated accessors.
  FlatBufferBuilder builder;
  // AddElement takes slot, value and default, and leaves out a value equal to its default. Each
  // value here differs from the default given, so it really is stored; ceilMode is therefore
  // written as 0 against a default of 1.
  uoffset_t start = builder.StartTable();
  builder.AddElement<int32_t>(slot(4), 3, 1);   // kernelX
  builder.AddElement<int32_t>(slot(8), 2, 1);   // group
  builder.AddElement<int32_t>(slot(13), 7, 0);  // inputCount
  builder.AddElement<uint8_t>(slot(16), 1, 0);  // hasOutputShape
  const Offset<void> common(builder.EndTable(start));
  start = builder.StartTable();
  builder.AddElement<int32_t>(slot(0), 5, 0);   // kernelX
  builder.AddElement<uint8_t>(slot(10), 0, 1);  // ceilMode
  builder.AddElement<int8_t>(slot(12), 2, 0);   // countMode
  const Offset<void> pool(builder.EndTable(start));
  start = builder.StartTable();
  builder.AddOffset(slot(0), common);
  const Offset<void> conv(builder.EndTable(start));
  const auto outputs = builder.CreateVector(std::vector<int>{0});
  std::vector<Offset<Op>> ops;
  for (auto [tag, table] : {std::pair{1, conv}, std::pair{2, pool}}) {
    start = builder.StartTable();
    // Slot 5 holds the parameter table and slot 4 the tag that tells its type; the two have to
    // agree, or an accessor would read one table as another.
    builder.AddOffset(slot(5), table);
    builder.AddOffset(slot(3), outputs);
    builder.AddElement<int32_t>(slot(0), tag == 1 ? OpType_Convolution : OpType_Pooling, 0);
    builder.AddElement<uint8_t>(slot(4), static_cast<uint8_t>(tag), 0);
    ops.emplace_back(builder.EndTable(start));
  }
  const std::vector<uint8_t> model = finishNet(builder, ops);
  ASSERT_TRUE(verifyModel(model.data(), model.size()));

  const Net* net = GetNet(model.data());
  const Convolution2DCommon* c = net->oplist()->Get(0)->main_as_Convolution2D()->common();
  EXPECT_EQ(c->kernelX(), 3);
  // kernelY was not written, so this is the default.
  EXPECT_EQ(c->kernelY(), 1);
  EXPECT_EQ(c->group(), 2);
  EXPECT_EQ(c->inputCount(), 7);
  EXPECT_TRUE(c->hasOutputShape());
  const Pool* p = net->oplist()->Get(1)->main_as_Pool();
  EXPECT_EQ(p->kernelX(), 5);
  EXPECT_FALSE(p->ceilMode());
  EXPECT_EQ(p->countMode(), 2);
  // Asking for another type than the tag names gives null and not a reinterpreted table.
  EXPECT_EQ(net->oplist()->Get(1)->main_as_Convolution2D(), nullptr);
}

// These numbers are stored inside serialized models. Renumbering an enumerator would make existing
// models read their parameters as a different type, so the values are pinned as literals.
TEST(ModelSchema, TagsOfTheFormat) {
  EXPECT_EQ(OpParameter_Convolution2D, 1);
  EXPECT_EQ(OpParameter_Blob, 32);
  EXPECT_EQ(OpParameter_TfQuantizedConv2D, 33);
  EXPECT_EQ(OpParameter_UnaryOpParam, 44);
  EXPECT_EQ(OpParameter_MatMulParam, 62);
  EXPECT_EQ(OpParameter_Plugin, 67);
  EXPECT_EQ(OpParameter_BatchMatMulParam, 73);
  EXPECT_EQ(OpParameter_Int8QuantParam, 74);
  EXPECT_EQ(OpParameter_WhereParam, 79);
  EXPECT_EQ(OpParameter_LoopParam, 92);
  EXPECT_EQ(kMaxOpParameterTag, 92);
  EXPECT_STREQ(opTypeName(OpType_Raster), "Raster");
  // Numbers without a name, whether in a gap, past the end or negative, give an empty string and
  // not null, so the result can be printed directly.
  EXPECT_STREQ(opTypeName(70), "");
  EXPECT_STREQ(opTypeName(605), "");
  EXPECT_STREQ(opTypeName(-1), "");
  EXPECT_STREQ(dataFormatName(DataFormat_NC4HW4), "NC4HW4");
  EXPECT_STREQ(dataFormatName(DataFormat_UNKNOWN), "UNKNOWN");
}

TEST(ModelSchema, AbsentFieldsReadAsTheirDefaults) {
  FlatBufferBuilder builder;
  std::vector<Offset<Op>> ops;
  // The position in this list is the index used with Get below; inserting a tag shifts the checks
  // after it.
  for (uint8_t tag :
       {OpParameter_Convolution2D, OpParameter_Pool, OpParameter_Relu6Param, OpParameter_Input,
        OpParameter_DetectionOutput, OpParameter_OneHotParam, OpParameter_LoopParam,
        OpParameter_Blob, OpParameter_MomentsParam, OpParameter_Int8QuantParam}) {
    ops.push_back(opWithEmptyTable(builder, tag));
  }
  const std::vector<uint8_t> model = finishNet(builder, ops);
  ASSERT_TRUE(verifyModel(model.data(), model.size()));
  const auto* list = GetNet(model.data())->oplist();
  const Op* op = list->Get(0);
  EXPECT_EQ(op->type(), OpType_Concat);
  EXPECT_EQ(op->defaultDimensionFormat(), DataFormat_NHWC);
  // An absent sub-table reads as null, unlike an absent scalar, so callers must test it before
  // use.
  EXPECT_EQ(op->main_as_Convolution2D()->common(), nullptr);
  EXPECT_TRUE(list->Get(1)->main_as_Pool()->ceilMode());
  EXPECT_EQ(list->Get(1)->main_as_Pool()->kernelX(), 0);
  EXPECT_EQ(list->Get(2)->main_as_Relu6Param()->maxValue(), 6.0f);
  EXPECT_EQ(list->Get(3)->main_as_Input()->dataFormat(), DataFormat_NC4HW4);
  EXPECT_EQ(list->Get(3)->main_as_Input()->dataType(), DataType_FLOAT);
  EXPECT_FLOAT_EQ(list->Get(4)->main_as_DetectionOutput()->objectnessThreshold(), 0.01f);
  EXPECT_EQ(list->Get(5)->main_as_OneHotParam()->axis(), -1);
  EXPECT_TRUE(list->Get(6)->main_as_LoopParam()->parallel());
  EXPECT_EQ(list->Get(7)->main_as_Blob()->dataType(), DataType_FLOAT);
  EXPECT_TRUE(list->Get(8)->main_as_MomentsParam()->keepDims());
  EXPECT_EQ(list->Get(9)->main_as_Int8QuantParam()->bitWidth(), 8);
  EXPECT_EQ(list->Get(9)->main_as_Int8QuantParam()->clampMin(), -128);

  FlatBufferBuilder info;
  // This table is a root of its own, not part of a Net, and is therefore read with GetRoot.
  info.Finish(TensorQuantInfoBuilder(info).Finish());
  const auto* quant = flatbuffers::GetRoot<TensorQuantInfo>(info.GetBufferPointer());
  EXPECT_EQ(quant->scale(), 0.0f);
  EXPECT_EQ(quant->min(), -128.0f);
  EXPECT_EQ(quant->max(), 127.0f);
}

TEST(ModelSchema, VerificationRefusesUnknownTagsWhereverTheyAre) {
  // One operator per tag of the format, each with an empty table: all verify. Then the same
  // model with tag 93, at the top and inside a loop command.
  FlatBufferBuilder builder;
  std::vector<Offset<Op>> ops;
  for (int tag = 0; tag <= kMaxOpParameterTag; ++tag) {
    ops.push_back(opWithEmptyTable(builder, static_cast<uint8_t>(tag)));
  }
  const std::vector<uint8_t> every = finishNet(builder, ops);
  // The list holds 93 operators, tags 0 to 92, so one known tag without a verifier case would fail
  // the whole model.
  EXPECT_TRUE(verifyModel(every.data(), every.size()));
  // Tag 0 with a table still verifies, and no accessor sees it.
  const Op* none = GetNet(every.data())->oplist()->Get(0);
  EXPECT_EQ(none->main_as_Convolution2D(), nullptr);
  EXPECT_EQ(none->main_as_LoopParam(), nullptr);

  FlatBufferBuilder top;
  const std::vector<uint8_t> unknown = finishNet(top, {opWithEmptyTable(top, 93)});
  EXPECT_FALSE(verifyModel(unknown.data(), unknown.size()));

  FlatBufferBuilder nested;
  // The loop is built from the inside out: operator, command, command list, loop parameters, outer
  // operator. Only the innermost tag is unknown, so a refusal proves that the verifier descends
  // into loop commands.
  const Offset<Op> inner = opWithEmptyTable(nested, 200);
  const auto command = CreateRegionCommand(nested, inner);
  const auto commands = nested.CreateVector(std::vector{command});
  LoopParamBuilder loop(nested);
  loop.add_commands(commands);
  const auto loopTable = loop.Finish();
  const auto outputs = nested.CreateVector(std::vector<int>{0});
  const auto outer =
      CreateOp(nested, OpType_While, 0, 0, outputs, OpParameter_LoopParam, loopTable.Union());
  const std::vector<uint8_t> inLoop = finishNet(nested, {outer});
  EXPECT_FALSE(verifyModel(inLoop.data(), inLoop.size()));
}

TEST(ModelSchema, VerificationRefusesMalformedBuffers) {
  test::ModelBuilder model;
  const int x = model.input("x", {1, 3, 8, 8});
  test::ConvolutionShape shape;
  shape.inputCount = 3;
  shape.outputCount = 4;
  shape.kernelX = shape.kernelY = 3;
  model.markOutput(model.convolution("conv", x, shape, 7));
  const std::vector<uint8_t> good = model.finish();
  ASSERT_TRUE(verifyModel(good.data(), good.size()));

  EXPECT_FALSE(verifyModel(nullptr, 0));
  EXPECT_FALSE(verifyModel(good.data(), 0));
  // The builder pads the end of the buffer for alignment; nothing reads those last bytes.
  for (size_t cut = 1; cut + 8 <= good.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_FALSE(verifyModel(truncated.data(), truncated.size()));
  }

  // An attribute without its name.
  FlatBufferBuilder builder;
  const uoffset_t start = builder.StartTable();
  // Only slot 1 is filled, so the name in the attribute table is missing while the table itself is
  // well formed.
  builder.AddElement<int32_t>(slot(1), 5, 0);
  const Offset<Attribute> nameless(builder.EndTable(start));
  const auto attributes = builder.CreateVector(std::vector{nameless});
  // The string argument is evaluated before CreatePlugin opens its table, so the nested call is
  // allowed.
  const auto plugin = CreatePlugin(builder, builder.CreateString("k"), attributes);
  const auto outputs = builder.CreateVector(std::vector<int>{0});
  const auto op =
      CreateOp(builder, OpType_Plugin, 0, 0, outputs, OpParameter_Plugin, plugin.Union());
  const std::vector<uint8_t> bad = finishNet(builder, {op});
  EXPECT_FALSE(verifyModel(bad.data(), bad.size()));
}

TEST(ModelSchema, MutatedModelsAreRefusedOrReadSafely) {
  // Every accepted mutation is read through: accessors, object form and packing again. Under
  // the address sanitizer a read the verifier let through would show here.
  test::ModelBuilder model;
  const int x = model.input("x", {1, 3, 4, 4});
  test::ConvolutionShape shape;
  shape.inputCount = 3;
  shape.outputCount = 2;
  const int conv = model.convolution("conv", x, shape, 3);
  model.markOutput(model.concat("cat", {conv, model.relu("relu", conv)}, 1));
  model.setQuant(conv, 0.5f, 1.0f);
  const std::vector<uint8_t> good = model.finish();

  // The fixed seed makes a failing trial repeatable.
  std::mt19937 random(17);
  int accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<uint8_t> bytes = good;
    // One to four bytes are replaced. A draw may hit the same byte twice or write the value
    // already there, so a trial can also leave the model unchanged.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    if (!verifyModel(bytes.data(), bytes.size())) continue;
    ++accepted;
    const Net* net = GetNet(bytes.data());
    // A model without an operator list can pass verification, so the list is tested before the
    // loop.
    if (net->oplist() == nullptr) continue;
    for (const Op* op : *net->oplist()) {
      // Unpacking walks the operator's nested tables, strings and vectors, and packing then reads
      // the copied values.
      std::unique_ptr<OpT> record(op->UnPack());
      FlatBufferBuilder builder;
      builder.Finish(CreateOp(builder, record.get()));
      (void)opTypeName(op->type());
    }
    if (net->tensorNames() != nullptr) {
      for (const flatbuffers::String* name : *net->tensorNames()) (void)name->str();
    }
  }
  // Without an accepted trial the reading code above would not have run, and the test would pass
  // without testing it.
  EXPECT_GT(accepted, 0);
}

// Loops nested `depth` deep, each a While operator whose one command runs the next.
std::vector<uint8_t> nestedLoops(int depth) {
  FlatBufferBuilder builder;
  // Building starts with the innermost operator, since a table can refer only to offsets already
  // written; each pass then wraps op in one more loop.
  Offset<Op> op = CreateOp(builder, OpType_Raster, 0, 0, builder.CreateVector(std::vector<int>{0}));
  for (int i = 0; i < depth; ++i) {
    const auto commands = builder.CreateVector(std::vector{CreateRegionCommand(builder, op)});
    LoopParamBuilder loop(builder);
    loop.add_commands(commands);
    const auto table = loop.Finish();
    op = CreateOp(builder, OpType_While, 0, 0, builder.CreateVector(std::vector<int>{0}),
                  OpParameter_LoopParam, table.Union());
  }
  return finishNet(builder, {op});
}

TEST(ModelSchema, NestingDeeperThanSixtyFourTablesIsRefused) {
  // Net, then three tables per loop level (Op, LoopParam, RegionCommand), then the last Op.
  const std::vector<uint8_t> deepest = nestedLoops(20);  // 1 + 60 + 1 = 62 levels
  EXPECT_TRUE(verifyModel(deepest.data(), deepest.size()));
  // A loop adds three levels, so one more goes from 62 straight to 1 + 63 + 1 = 65, past the limit
  // of 64.
  const std::vector<uint8_t> tooDeep = nestedLoops(21);  // 65 levels
  EXPECT_FALSE(verifyModel(tooDeep.data(), tooDeep.size()));
}

// Unpacks every operator of a model and packs it again; the result unpacks equal.
TEST(ModelSchema, OperatorsRoundTripThroughTheObjectForm) {
  test::ModelBuilder model;
  const int x = model.input("x", {-1, 3, 16, 16}, DataFormat_NC4HW4);
  test::ConvolutionShape shape;
  shape.inputCount = 3;
  shape.outputCount = 8;
  shape.kernelX = shape.kernelY = 3;
  shape.strideX = 2;
  shape.padX = shape.padY = 1;
  shape.relu6 = true;
  const int conv = model.convolution("conv", x, shape, 11);
  test::ConvolutionShape depthwise;
  depthwise.inputCount = 8;
  depthwise.depthwise = true;
  depthwise.kernelX = depthwise.kernelY = 3;
  const int dw = model.convolution("dw", conv, depthwise, 12);
  const int pooled = model.pool("pool", dw, 2, 2, 0, true);
  const int flat = model.reshape("flat", pooled, {1, -1});
  const int fc = model.innerProduct("fc", flat, 10, 8 * 4 * 4, 13);
  const int bias = model.constant("bias", {10}, test::seededValues(10, 14));
  model.markOutput(model.softmax("prob", model.binary("add", 0, fc, bias), -1));

  PluginT plugin;
  plugin.type = "kernel";
  auto attribute = std::make_unique<AttributeT>();
  attribute->name = "scale";
  attribute->floatValue = 0.5f;
  attribute->list = std::make_unique<ListValueT>();
  attribute->list->bools = {true, false, true};
  attribute->list->strings = {"a", ""};
  plugin.attributes.push_back(std::move(attribute));
  OpParameterUnion value;
  // The parameters are moved into the union, so plugin must not be read after this.
  value.Set(std::move(plugin));
  model.op(OpType_Plugin, "plugin", {x}, std::move(value), 2);

  LoopParamT loop;
  loop.loopCount = 3;
  loop.parallel = false;
  auto command = std::make_unique<RegionCommandT>();
  command->op = std::make_unique<OpT>();
  command->op->type = OpType_Raster;
  command->size = {1, 2, 3};
  command->iterIndexes = {-1, 0};
  auto view = std::make_unique<StrideViewT>();
  view->offset = 4;
  view->stride = {6, 3, 1};
  command->views.push_back(std::move(view));
  loop.commands.push_back(std::move(command));
  OpParameterUnion loopValue;
  loopValue.Set(std::move(loop));
  model.op(OpType_While, "loop", {x}, std::move(loopValue));

  const std::vector<uint8_t> bytes = model.finish();
  ASSERT_TRUE(verifyModel(bytes.data(), bytes.size()));
  const Net* net = GetNet(bytes.data());
  // Nine operators form the network from the input to the softmax; the plugin and the loop make
  // eleven.
  ASSERT_EQ(net->oplist()->size(), 11u);
  for (const Op* op : *net->oplist()) {
    SCOPED_TRACE(op->name()->str());
    // UnPack hands over a new object that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<OpT> once(op->UnPack());
    FlatBufferBuilder builder;
    builder.Finish(CreateOp(builder, once.get()));
    flatbuffers::Verifier verifier(builder.GetBufferPointer(), builder.GetSize());
    // The root here is a single Op and not a Net, so the generic verifier is used; nullptr means
    // that no file identifier is expected.
    ASSERT_TRUE(verifier.VerifyBuffer<Op>(nullptr));
    std::unique_ptr<OpT> twice(flatbuffers::GetRoot<Op>(builder.GetBufferPointer())->UnPack());
    // Compares the objects by value, not the bytes, since packing may lay out the same content
    // differently.
    EXPECT_TRUE(*once == *twice);
    EXPECT_EQ(once->main.type, op->main_type());
  }

  // Operator 1 is the first convolution, right after the input. Its weights number 8 outputs * 3
  // inputs * 3 * 3 = 216.
  std::unique_ptr<OpT> convRecord(net->oplist()->Get(1)->UnPack());
  const Convolution2DT* params = convRecord->main.AsConvolution2D();
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->weight, test::seededValues(8 * 3 * 3 * 3, 11));
  EXPECT_TRUE(params->common->relu6);
  // Only strideX was set to 2, so strideY must come back as its default.
  EXPECT_EQ(params->common->strideY, 1);
}

TEST(ModelSchema, PackingSkipsDefaultsAndEmptyMembers) {
  FlatBufferBuilder source;
  Convolution2DCommonBuilder onlyKernel(source);
  onlyKernel.add_kernelX(3);
  source.Finish(onlyKernel.Finish());
  // Unpacking fills the members that were absent with their defaults. Packing must recognise these
  // and leave them out again, so that only slot 4, kernelX, is present afterwards.
  std::unique_ptr<Convolution2DCommonT> common(
      flatbuffers::GetRoot<Convolution2DCommon>(source.GetBufferPointer())->UnPack());
  FlatBufferBuilder repacked;
  repacked.Finish(CreateConvolution2DCommon(repacked, common.get()));
  const auto* table = flatbuffers::GetRoot<Convolution2DCommon>(repacked.GetBufferPointer());
  for (int id = 0; id <= 16; ++id) {
    EXPECT_EQ(fieldPresent(table, slot(id)), id == 4) << id;
  }

  // The default of ceilMode is true, so here it is false that must be stored; leaving it out would
  // turn it into true on reading.
  for (bool ceil : {true, false}) {
    PoolT pool;
    pool.ceilMode = ceil;
    FlatBufferBuilder builder;
    builder.Finish(CreatePool(builder, &pool));
    const auto* written = flatbuffers::GetRoot<Pool>(builder.GetBufferPointer());
    EXPECT_EQ(fieldPresent(written, slot(10)), !ceil);
    EXPECT_EQ(written->ceilMode(), ceil);
  }

  OpT empty;
  FlatBufferBuilder builder;
  // An untouched object has only defaults, empty containers and null members, and packs to a table
  // with none of its seven fields.
  builder.Finish(CreateOp(builder, &empty));
  const auto* op = flatbuffers::GetRoot<Op>(builder.GetBufferPointer());
  for (int id = 0; id <= 6; ++id) EXPECT_FALSE(fieldPresent(op, slot(id))) << id;

  // A tag past the last known one gives null without reading the pointer as any table type.
  EXPECT_EQ(OpParameterUnion::UnPack(op, static_cast<OpParameter>(93), nullptr), nullptr);
  OpParameterUnion none;
  // An empty union writes nothing and returns offset 0, which FlatBuffers takes as no table.
  EXPECT_EQ(none.Pack(builder).o, 0u);
}

}  // namespace
}  // namespace Tavro
