#!/usr/bin/env python3
"""Writes a TensorFlow Lite person-segmentation network as an ONNX graph, for timing it on ONNX
Runtime beside Tavro's conversion of the same file.

    tflite_to_onnx.py NETWORK.tflite OUT.onnx OUT.json

The graph runs in NCHW, ONNX Runtime's own layout: weights are reordered once here, the input is
1 x 3 x H x W float RGB in 0..1 and the output the network's own (1 x C x H x W). OUT.json gives
the input and output names and extents and the multiply-adds. Only the operators that public
segmentation networks of this kind use are known; any other stops the conversion with its code.

The file comes from outside: every offset is checked against the file's size before it is read.
"""

import json
import math
import struct
import sys

# Builtin operator codes.
ADD, AVERAGE_POOL_2D, CONV_2D, DEPTHWISE_CONV_2D, DEQUANTIZE = 0, 1, 3, 4, 6
LOGISTIC, MUL, RELU, RESIZE_BILINEAR, CUSTOM, HARD_SWISH = 14, 18, 19, 23, 32, 117
TRANSPOSED_CONVOLUTION = "Convolution2DTransposeBias"
FLOAT32, FLOAT16, INT32 = 0, 1, 2
SAME = 0
# Fused activation codes and the ONNX operator of each (bounds for Clip).
ACTIVATIONS = {0: None, 1: ("Relu",), 2: ("Clip", -1.0, 1.0), 3: ("Clip", 0.0, 6.0), 4: ("Tanh",)}


class FormatError(Exception):
    pass


class FlatBuffer:
    """Plain table access to a FlatBuffers buffer, bounds-checked."""

    def __init__(self, data):
        self.data = data

    def _read(self, fmt, pos):
        size = struct.calcsize(fmt)
        if pos < 0 or pos + size > len(self.data):
            raise FormatError(f"read past the end at {pos}")
        return struct.unpack_from("<" + fmt, self.data, pos)[0]

    def root(self):
        return self._read("I", 0)

    def _field(self, table, index):
        vtable = table - self._read("i", table)
        vtable_size = self._read("H", vtable)
        entry = 4 + 2 * index
        if entry + 2 > vtable_size:
            return 0
        offset = self._read("H", vtable + entry)
        return table + offset if offset else 0

    def scalar(self, table, index, fmt, default=0):
        pos = self._field(table, index)
        return self._read(fmt, pos) if pos else default

    def _indirect(self, table, index):
        pos = self._field(table, index)
        return pos + self._read("I", pos) if pos else 0

    def table(self, table, index):
        return self._indirect(table, index) or None

    def vector(self, table, index):
        """(start, length) of a vector field, or (0, 0)."""
        pos = self._indirect(table, index)
        if not pos:
            return 0, 0
        length = self._read("I", pos)
        if pos + 4 + length > len(self.data) + 1:
            raise FormatError("a vector runs past the end")
        return pos + 4, length

    def tables(self, table, index):
        start, length = self.vector(table, index)
        return [start + 4 * i + self._read("I", start + 4 * i) for i in range(length)]

    def ints(self, table, index):
        start, length = self.vector(table, index)
        return [self._read("i", start + 4 * i) for i in range(length)]

    def bytes(self, table, index):
        start, length = self.vector(table, index)
        if start + length > len(self.data):
            raise FormatError("a byte vector runs past the end")
        return self.data[start:start + length]

    def string(self, table, index):
        return self.bytes(table, index).decode("utf-8", "replace")


class Model:
    """The first subgraph of a .tflite file: tensors, operators, and the constant data."""

    def __init__(self, data):
        if len(data) < 8 or data[4:8] != b"TFL3":
            raise FormatError("not a TensorFlow Lite file")
        fb = FlatBuffer(data)
        self.fb = fb
        model = fb.root()
        codes = []
        for code in fb.tables(model, 1):
            builtin = max(fb.scalar(code, 0, "b"), fb.scalar(code, 3, "i"))
            codes.append((builtin, fb.string(code, 1)))
        self.buffers = []
        for buffer in fb.tables(model, 4):
            offset, size = fb.scalar(buffer, 1, "Q"), fb.scalar(buffer, 2, "Q")
            if offset > 1:
                if offset + size > len(data):
                    raise FormatError("a buffer runs past the end")
                self.buffers.append(data[offset:offset + size])
            else:
                self.buffers.append(fb.bytes(buffer, 0))
        subgraphs = fb.tables(model, 2)
        if not subgraphs:
            raise FormatError("no subgraph")
        graph = subgraphs[0]
        self.tensors = []
        for tensor in fb.tables(graph, 0):
            self.tensors.append({
                "shape": fb.ints(tensor, 0),
                "type": fb.scalar(tensor, 1, "b"),
                "buffer": fb.scalar(tensor, 2, "I"),
                "name": fb.string(tensor, 3),
            })
        self.inputs, self.outputs = fb.ints(graph, 1), fb.ints(graph, 2)
        self.operators = []
        for op in fb.tables(graph, 3):
            index = fb.scalar(op, 0, "I")
            if index >= len(codes):
                raise FormatError("an operator code out of range")
            self.operators.append({
                "code": codes[index][0],
                "custom": codes[index][1],
                "inputs": fb.ints(op, 1),
                "outputs": fb.ints(op, 2),
                "options": fb.table(op, 4),
                "custom_options": fb.bytes(op, 5),
            })
        for op in self.operators:
            # -1 marks an absent optional input; only a convolution's bias may be one.
            for t in op["inputs"] + op["outputs"]:
                if t < -1 or t >= len(self.tensors):
                    raise FormatError("a tensor index out of range")

    def constant(self, index):
        """The float values of a constant tensor, or None for an activation."""
        tensor = self.tensors[index]
        if tensor["buffer"] >= len(self.buffers):
            raise FormatError("a buffer index out of range")
        data = self.buffers[tensor["buffer"]]
        if not data:
            return None
        count = math.prod(tensor["shape"])
        kind = {FLOAT32: "f", FLOAT16: "e", INT32: "i"}.get(tensor["type"])
        if kind is None or len(data) < count * struct.calcsize(kind):
            raise FormatError(f"constant {tensor['name']} cannot be read")
        return list(struct.unpack_from(f"<{count}{kind}", data))


# ONNX protobuf writing: varints, length-delimited fields and fixed32.
def _varint(value):
    out = bytearray()
    value &= (1 << 64) - 1
    while True:
        low = value & 0x7F
        value >>= 7
        out.append(low | 0x80 if value else low)
        if not value:
            return bytes(out)


def field_varint(number, value):
    return _varint(number << 3) + _varint(value)


def field_bytes(number, value):
    if isinstance(value, str):
        value = value.encode()
    return _varint(number << 3 | 2) + _varint(len(value)) + value


def field_float(number, value):
    return _varint(number << 3 | 5) + struct.pack("<f", value)


def onnx_tensor(name, dims, values, kind="f"):
    body = b"".join(field_varint(1, d) for d in dims)
    body += field_varint(2, {"f": 1, "q": 7}[kind])
    body += field_bytes(8, name)
    body += field_bytes(9, struct.pack(f"<{len(values)}{kind}", *values))
    return body


def value_info(name, dims):
    shape = b"".join(field_bytes(1, field_varint(1, d)) for d in dims)
    tensor_type = field_varint(1, 1) + field_bytes(2, shape)
    return field_bytes(1, name) + field_bytes(2, field_bytes(1, tensor_type))


def attribute_ints(name, values):
    return (field_bytes(1, name) + b"".join(field_varint(8, v) for v in values) +
            field_varint(20, 7))


def attribute_int(name, value):
    return field_bytes(1, name) + field_varint(3, value) + field_varint(20, 2)


def attribute_string(name, value):
    return field_bytes(1, name) + field_bytes(4, value) + field_varint(20, 3)


def attribute_float(name, value):
    return field_bytes(1, name) + field_float(2, value) + field_varint(20, 1)


def same_pads(size, stride, kernel, dilation=1):
    """Begin and end padding of SAME: the end takes the odd one."""
    out = -(-size // stride)
    total = max((out - 1) * stride + (kernel - 1) * dilation + 1 - size, 0)
    return total // 2, total - total // 2


class Converter:
    def __init__(self, model):
        self.model = model
        self.nodes = []
        self.initializers = []
        self.names = {}
        self.multiply_adds = 0
        self.count = 0

    def name(self, index):
        """The ONNX name of a tensor: activations by index, constants written on first use."""
        if index < 0:
            raise FormatError("an operator lacks an input it needs")
        if index not in self.names:
            values = self.model.constant(index)
            if values is None:
                raise FormatError(f"tensor {index} is read before it is written")
            shape = self.model.tensors[index]["shape"]
            # A constant operand of an element-wise operator broadcasts over the last axis, the
            # channels; in NCHW that axis comes first after the batch.
            if len(shape) == 1:
                dims = [1, shape[0], 1, 1]
            elif len(shape) == 4:
                dims = [shape[0], shape[3], shape[1], shape[2]]
                values = nhwc_to_nchw(values, shape)
            else:
                dims = shape
            self.names[index] = self.constant(f"const{index}", dims, values)
        return self.names[index]

    def constant(self, name, dims, values, kind="f"):
        self.initializers.append(onnx_tensor(name, dims, values, kind))
        return name

    def fresh(self, hint):
        self.count += 1
        return f"{hint}{self.count}"

    def node(self, op_type, inputs, outputs, attributes=()):
        body = b"".join(field_bytes(1, i) for i in inputs)
        body += b"".join(field_bytes(2, o) for o in outputs)
        body += field_bytes(3, self.fresh(op_type.lower()))
        body += field_bytes(4, op_type)
        body += b"".join(field_bytes(5, a) for a in attributes)
        self.nodes.append(body)

    def activation(self, code, value, output):
        """Applies a fused activation; returns the name of the result."""
        if code not in ACTIVATIONS:
            raise FormatError(f"fused activation {code}")
        act = ACTIVATIONS[code]
        if act is None:
            return value
        name = output if output else self.fresh("act")
        if act[0] == "Clip":
            low = self.constant(self.fresh("low"), [], [act[1]])
            high = self.constant(self.fresh("high"), [], [act[2]])
            self.node("Clip", [value, low, high], [name])
        else:
            self.node(act[0], [value], [name])
        return name

    def shape(self, index):
        return self.model.tensors[index]["shape"]

    def output_name(self, index):
        name = f"t{index}"
        self.names[index] = name
        return name

    def weights(self, index):
        if index < 0:
            raise FormatError("an operator lacks its weights")
        values = self.model.constant(index)
        if values is None:
            raise FormatError(f"weights {index} are not constant")
        return values

    def convert(self, op):
        fb = self.model.fb
        code, ins, outs, options = op["code"], op["inputs"], op["outputs"], op["options"]
        out_shape = self.shape(outs[0])
        if code in (CONV_2D, DEPTHWISE_CONV_2D):
            depthwise = code == DEPTHWISE_CONV_2D
            # The depthwise options hold the depth multiplier at 3, before the activation.
            first = 4 if depthwise else 3
            padding = fb.scalar(options, 0, "b") if options else 0
            stride_w = fb.scalar(options, 1, "i", 1) if options else 1
            stride_h = fb.scalar(options, 2, "i", 1) if options else 1
            act = fb.scalar(options, first, "b") if options else 0
            dilation_w = fb.scalar(options, first + 1, "i", 1) if options else 1
            dilation_h = fb.scalar(options, first + 2, "i", 1) if options else 1
            weight_shape = self.shape(ins[1])
            values = self.weights(ins[1])
            in_shape = self.shape(ins[0])
            if depthwise:
                _, kh, kw, channels = weight_shape
                weight = [values[(y * kw + x) * channels + c]
                          for c in range(channels) for y in range(kh) for x in range(kw)]
                dims, group = [channels, 1, kh, kw], in_shape[3]
                per_output = kh * kw
            else:
                outputs, kh, kw, inputs = weight_shape
                weight = nhwc_to_nchw(values, weight_shape)
                dims, group = [outputs, inputs, kh, kw], 1
                per_output = kh * kw * inputs
            pads = [0, 0, 0, 0]
            if padding == SAME:
                top, bottom = same_pads(in_shape[1], stride_h, kh, dilation_h)
                left, right = same_pads(in_shape[2], stride_w, kw, dilation_w)
                pads = [top, left, bottom, right]
            inputs = [self.name(ins[0]), self.constant(self.fresh("w"), dims, weight)]
            if len(ins) > 2 and ins[2] >= 0:
                inputs.append(self.constant(self.fresh("b"), [dims[0]], self.weights(ins[2])))
            conv = self.fresh("conv") if ACTIVATIONS.get(act) else self.output_name(outs[0])
            self.node("Conv", inputs, [conv], [
                attribute_ints("kernel_shape", [kh, kw]), attribute_ints("strides", [stride_h, stride_w]),
                attribute_ints("dilations", [dilation_h, dilation_w]), attribute_ints("pads", pads),
                attribute_int("group", group)])
            if conv != f"t{outs[0]}":
                self.activation(act, conv, self.output_name(outs[0]))
            self.multiply_adds += math.prod(out_shape) * per_output
        elif code == CUSTOM and op["custom"] == TRANSPOSED_CONVOLUTION:
            raw = op["custom_options"]
            if len(raw) < 12:
                raise FormatError("transposed convolution options are short")
            padding, stride_w, stride_h = struct.unpack_from("<3i", raw)
            outputs, kh, kw, inputs = self.shape(ins[1])
            values = self.weights(ins[1])
            # ONNX keeps a transposed convolution's weights as [in][out][kh][kw].
            weight = [values[((o * kh + y) * kw + x) * inputs + i]
                      for i in range(inputs) for o in range(outputs)
                      for y in range(kh) for x in range(kw)]
            in_shape = self.shape(ins[0])
            if padding == SAME:
                total_h, total_w = max(kh - stride_h, 0), max(kw - stride_w, 0)
            else:
                total_h = total_w = 0
            pads = [total_h // 2, total_w // 2, total_h - total_h // 2, total_w - total_w // 2]
            self.node("ConvTranspose", [
                self.name(ins[0]), self.constant(self.fresh("w"), [inputs, outputs, kh, kw], weight),
                self.constant(self.fresh("b"), [outputs], self.weights(ins[2]))],
                [self.output_name(outs[0])], [
                    attribute_ints("kernel_shape", [kh, kw]),
                    attribute_ints("strides", [stride_h, stride_w]), attribute_ints("pads", pads)])
            self.multiply_adds += math.prod(in_shape) * outputs * kh * kw
        elif code == AVERAGE_POOL_2D:
            padding = fb.scalar(options, 0, "b")
            stride_w, stride_h = fb.scalar(options, 1, "i", 1), fb.scalar(options, 2, "i", 1)
            kw, kh = fb.scalar(options, 3, "i", 1), fb.scalar(options, 4, "i", 1)
            act = fb.scalar(options, 5, "b")
            in_shape = self.shape(ins[0])
            pool = self.fresh("pool") if ACTIVATIONS.get(act) else self.output_name(outs[0])
            if kh == in_shape[1] and kw == in_shape[2] and padding != SAME:
                self.node("GlobalAveragePool", [self.name(ins[0])], [pool])
            else:
                pads = [0, 0, 0, 0]
                if padding == SAME:
                    top, bottom = same_pads(in_shape[1], stride_h, kh)
                    left, right = same_pads(in_shape[2], stride_w, kw)
                    pads = [top, left, bottom, right]
                self.node("AveragePool", [self.name(ins[0])], [pool], [
                    attribute_ints("kernel_shape", [kh, kw]),
                    attribute_ints("strides", [stride_h, stride_w]), attribute_ints("pads", pads),
                    attribute_int("count_include_pad", 0)])
            if pool != f"t{outs[0]}":
                self.activation(act, pool, self.output_name(outs[0]))
        elif code in (ADD, MUL):
            act = fb.scalar(options, 0, "b") if options else 0
            result = self.fresh("sum") if ACTIVATIONS.get(act) else self.output_name(outs[0])
            self.node("Add" if code == ADD else "Mul", [self.name(ins[0]), self.name(ins[1])],
                      [result])
            if result != f"t{outs[0]}":
                self.activation(act, result, self.output_name(outs[0]))
        elif code in (RELU, LOGISTIC, HARD_SWISH):
            op_type = {RELU: "Relu", LOGISTIC: "Sigmoid", HARD_SWISH: "HardSwish"}[code]
            self.node(op_type, [self.name(ins[0])], [self.output_name(outs[0])])
        elif code == RESIZE_BILINEAR:
            align = bool(fb.scalar(options, 2, "b")) if options else False
            half = bool(fb.scalar(options, 3, "b")) if options else False
            mode = "align_corners" if align else "half_pixel" if half else "asymmetric"
            n, h, w, c = out_shape
            sizes = self.constant(self.fresh("sizes"), [4], [n, c, h, w], "q")
            self.node("Resize", [self.name(ins[0]), "", "", sizes], [self.output_name(outs[0])], [
                attribute_string("mode", "linear"),
                attribute_string("coordinate_transformation_mode", mode)])
        elif code == DEQUANTIZE:
            # Half-float weights: their readers read the half floats themselves.
            source = self.model.tensors[ins[0]]
            self.model.tensors[outs[0]] = dict(self.model.tensors[outs[0]], type=source["type"],
                                               buffer=source["buffer"])
        else:
            raise FormatError(f"operator {code} {op['custom']!r} is not known")


def nhwc_to_nchw(values, shape):
    n, h, w, c = shape
    return [values[((b * h + y) * w + x) * c + ch]
            for b in range(n) for ch in range(c) for y in range(h) for x in range(w)]


def convert(data):
    model = Model(data)
    converter = Converter(model)
    if len(model.inputs) != 1 or len(model.outputs) != 1:
        raise FormatError("the network must have one input and one output")
    input_index, output_index = model.inputs[0], model.outputs[0]
    n, h, w, c = model.tensors[input_index]["shape"]
    converter.names[input_index] = "input"
    for op in model.operators:
        converter.convert(op)
    on, oh, ow, oc = model.tensors[output_index]["shape"]
    graph = b"".join(field_bytes(1, node) for node in converter.nodes)
    graph += field_bytes(2, "segmentation")
    graph += b"".join(field_bytes(5, t) for t in converter.initializers)
    graph += field_bytes(11, value_info("input", [n, c, h, w]))
    graph += field_bytes(12, value_info(converter.names[output_index], [on, oc, oh, ow]))
    onnx = field_varint(1, 8) + field_bytes(2, "nexo bench")
    onnx += field_bytes(8, field_bytes(1, "") + field_varint(2, 14)) + field_bytes(7, graph)
    description = {"input": "input", "input_dims": [n, c, h, w],
                   "output": converter.names[output_index], "output_dims": [on, oc, oh, ow],
                   "multiply_adds": converter.multiply_adds}
    return onnx, description


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[0], "rb") as file:
            onnx, description = convert(file.read())
    except (OSError, FormatError, ValueError, IndexError, KeyError, struct.error) as error:
        print(f"{argv[0]}: {error}", file=sys.stderr)
        return 1
    with open(argv[1], "wb") as file:
        file.write(onnx)
    with open(argv[2], "w") as file:
        json.dump(description, file)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
