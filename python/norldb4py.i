// The extension module _norldb4py: flat functions for every wrapped class and
// the class layer over them, installed as the package norldb4py.core.
//
// Each class family has its own interface file. Hand-written conversions
// (buffers, NumPy arrays, sequences, dictionaries) sit beside the
// declarations they belong to, as %extend blocks that call the helpers in the
// *.cpp files of this directory; helper code in %{ %} blocks comes before the
// declarations whose %extend blocks use it.
%module norldb4py

%include "frame.i"
%include "lifetimes.i"
%include "values.i"
%include "streams.i"
%include "reader.i"
%include "builder.i"
%include "buffers.i"
%include "ingest.i"
