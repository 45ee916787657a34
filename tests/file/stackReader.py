"""Reads a frame stack the way a user's script would (h5py, HDF5's default
plugin path for the filters, no hdf5plugin import) and checks it against the
frames the C++ tests wrote: frame k, element i holds (31 k + 7 i) mod 251,
unique id first_id + k, camera time 0.25 k, EPICS time (1000 + k, 500 k),
attributes ColorMode, BayerPattern, Exposure (0.5 k) and Note ("frame k").

  stackReader.py check FILE FRAMES SHAPE DTYPE FIRST_ID [FILTER_ID]
  stackReader.py follow FILE AT_LEAST        (SWMR: prints the frames visible)
  stackReader.py count FILE                  (frames; exit 1 if it does not open)
  stackReader.py count-closed FILE           (the same, opened as a plain reader)
  stackReader.py blosc-codecs FILE           (the codecs Blosc's chunk headers name)
Exit status 0 and "ok" when everything matches, else the first difference.
"""
import sys

import h5py
import numpy as np


def fail(text):
    print(text)
    sys.exit(1)


def expect(what, got, want):
    if isinstance(got, np.ndarray) or isinstance(want, np.ndarray):
        if not np.array_equal(np.asarray(got), np.asarray(want)):
            fail("%s: got %r, want %r" % (what, got, want))
    elif got != want:
        fail("%s: got %r, want %r" % (what, got, want))


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def pattern(k, shape, dtype):
    i = np.arange(int(np.prod(shape)), dtype=np.int64)
    return ((31 * k + 7 * i) % 251).astype(dtype).reshape(shape)


def check(path, frames, shape, dtype, first_id, filter_id):
    with h5py.File(path, "r") as f:
        expect("root default", text(f.attrs["default"]), "entry")
        for name in ("camera_vendor", "camera_model", "camera_serial", "driver_version"):
            if name not in f.attrs:
                fail("no root attribute " + name)
        expect("camera_model", text(f.attrs["camera_model"]), "TestModel")
        for group, nx in (("/entry", "NXentry"), ("/entry/data", "NXdata"), ("/entry/instrument", "NXinstrument"),
                          ("/entry/instrument/detector", "NXdetector")):
            expect(group + " NX_class", text(f[group].attrs["NX_class"]), nx)
        expect("signal", text(f["/entry/data"].attrs["signal"]), "data")
        d = f["/entry/data/data"]
        expect("shape", d.shape, (frames,) + shape)
        expect("dtype", d.dtype, np.dtype(dtype))
        expect("chunks", d.chunks, (1,) + shape)
        expect("maxshape", d.maxshape[0], None)
        plist = d.id.get_create_plist()
        filters = [plist.get_filter(j)[0] for j in range(plist.get_nfilters())]
        expect("filters", filters, [filter_id] if filter_id else [])
        for k in range(frames):
            expect("frame %d pixels" % k, d[k], pattern(k, shape, dtype))
        det = f["/entry/instrument/detector"]
        ks = np.arange(frames)
        expect("uniqueId", det["uniqueId"][()], first_id + ks)
        expect("timeStamp", det["timeStamp"][()], 0.25 * ks)
        expect("epicsTimeSec", det["epicsTimeSec"][()], 1000 + ks)
        expect("epicsTimeNsec", det["epicsTimeNsec"][()], 500 * ks)
        attrs = f["/entry/instrument/NDAttributes"]
        expect("NDAttributes NX_class", text(attrs.attrs["NX_class"]), "NXcollection")
        expect("ColorMode", attrs["ColorMode"][()], np.full(frames, 2 if len(shape) == 3 else 0))
        expect("BayerPattern", attrs["BayerPattern"][()], np.zeros(frames))
        expect("Exposure", attrs["Exposure"][()], 0.5 * ks)
        expect("Note", [text(v) for v in attrs["Note"][()]], ["frame %d" % k for k in ks])
    print("ok")


def follow(path, at_least):
    with h5py.File(path, "r", libver="latest", swmr=True) as f:
        d = f["/entry/data/data"]
        ids = f["/entry/instrument/detector/uniqueId"]
        d.refresh()
        ids.refresh()
        n = d.shape[0]
        if n < at_least:
            fail("only %d frames visible, want at least %d" % (n, at_least))
        for k in range(n):
            expect("frame %d pixels" % k, d[k], pattern(k, d.shape[1:], d.dtype))
        print("frames %d ids %d" % (n, ids.shape[0]))


def count(path):
    # As a follower opens it: a file whose writer died without closing it keeps
    # its "open for writing" mark, which only a single-writer/multiple-reader
    # open accepts (h5clear -s removes the mark).
    try:
        with h5py.File(path, "r", libver="latest", swmr=True) as f:
            d = f["/entry/data/data"]
            for k in range(d.shape[0]):
                expect("frame %d pixels" % k, d[k], pattern(k, d.shape[1:], d.dtype))
            print("frames %d ids %d" % (d.shape[0], f["/entry/instrument/detector/uniqueId"].shape[0]))
    except OSError as e:
        fail("does not open: %s" % e)


def count_closed(path):
    try:
        with h5py.File(path, "r") as f:
            print("frames %d ids %d" % (f["/entry/data/data"].shape[0],
                                        f["/entry/instrument/detector/uniqueId"].shape[0]))
    except OSError as e:
        fail("does not open: %s" % e)


def blosc_codecs(path):
    # Byte 2 of a Blosc chunk's header holds the codec in its top three bits.
    names = {0: "blosclz", 1: "lz4", 2: "snappy", 3: "zlib", 4: "zstd"}
    with h5py.File(path, "r") as f:
        d = f["/entry/data/data"]
        found = set()
        for k in range(d.shape[0]):
            _, chunk = d.id.read_direct_chunk((k,) + (0,) * (len(d.shape) - 1))
            found.add(names.get(chunk[2] >> 5, "unknown"))
        print(" ".join(sorted(found)))


def main(argv):
    if argv[1] == "check":
        shape = tuple(int(v) for v in argv[4].split(","))
        check(argv[2], int(argv[3]), shape, argv[5], int(argv[6]), int(argv[7]) if len(argv) > 7 else 0)
    elif argv[1] == "follow":
        follow(argv[2], int(argv[3]))
    elif argv[1] == "count":
        count(argv[2])
    elif argv[1] == "count-closed":
        count_closed(argv[2])
    elif argv[1] == "blosc-codecs":
        blosc_codecs(argv[2])
    else:
        fail("unknown command " + argv[1])


main(sys.argv)
