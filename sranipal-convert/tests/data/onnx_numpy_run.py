"""Checks an ONNX model with python3-onnx and runs it with numpy.

    onnx_numpy_run.py MODEL INPUT OUTPUT

The model must pass onnx.checker.check_model with full shape inference. Its
graph is then run node by node, in float64, following the ONNX operator
definitions of the ops a converted lip model uses (Conv, Relu, MaxPool,
Flatten, Gemm, Identity) and honouring their attributes; INPUT holds the
graph input as little-endian float32 values, OUTPUT receives the graph output
as little-endian float64 values.
"""
import sys

import numpy as np
import onnx
from numpy.lib.stride_tricks import sliding_window_view
from onnx import helper, numpy_helper


def dims(value_info):
    return [d.dim_value for d in value_info.type.tensor_type.shape.dim]


def run(model, x):
    graph = model.graph
    values = {t.name: numpy_helper.to_array(t).astype(np.float64) for t in graph.initializer}
    values[graph.input[0].name] = x
    for node in graph.node:
        a = {attr.name: helper.get_attribute_value(attr) for attr in node.attribute}
        ins = [values[name] for name in node.input]
        op = node.op_type
        if op == "Conv":
            data, w, b = ins
            kh, kw = a.get("kernel_shape", w.shape[2:])
            assert list(a.get("strides", [1, 1])) == [1, 1], a
            assert list(a.get("pads", [0, 0, 0, 0])) == [0, 0, 0, 0], a
            assert a.get("group", 1) == 1 and list(a.get("dilations", [1, 1])) == [1, 1], a
            windows = sliding_window_view(data, (kh, kw), axis=(2, 3))  # N C OH OW kh kw
            y = np.einsum("ncijkl,mckl->nmij", windows, w) + b[None, :, None, None]
        elif op == "Relu":
            y = np.maximum(ins[0], 0.0)
        elif op == "MaxPool":
            assert list(a["kernel_shape"]) == [2, 2] and list(a["strides"]) == [2, 2], a
            n, c, h, w = ins[0].shape
            h2, w2 = h // 2, w // 2
            y = ins[0][:, :, : 2 * h2, : 2 * w2].reshape(n, c, h2, 2, w2, 2).max(axis=(3, 5))
        elif op == "Flatten":
            axis = a.get("axis", 1)
            s = ins[0].shape
            y = ins[0].reshape(int(np.prod(s[:axis])), -1)
        elif op == "Gemm":
            m, b, c = ins
            if a.get("transA", 0):
                m = m.T
            if a.get("transB", 0):
                b = b.T
            y = a.get("alpha", 1.0) * (m @ b) + a.get("beta", 1.0) * c
        elif op == "Identity":
            y = ins[0]
        else:
            raise SystemExit(f"unexpected op {op}")
        values[node.output[0]] = y
    out = values[graph.output[0].name]
    if list(out.shape) != dims(graph.output[0]):
        raise SystemExit(f"output shape {list(out.shape)} but the graph says {dims(graph.output[0])}")
    return out


def main():
    model = onnx.load(sys.argv[1])
    onnx.checker.check_model(model, full_check=True)
    x = np.fromfile(sys.argv[2], dtype="<f4").astype(np.float64).reshape(dims(model.graph.input[0]))
    run(model, x).astype("<f8").tofile(sys.argv[3])


if __name__ == "__main__":
    main()
