// Bulk and dictionary ingestion into a layer builder (Ingestion.cpp): the
// dictionary pushes, whole string and numeric columns, and list values from
// buffers.

%extend ky::NorlVectorDbLayerBuild {
    void push_from_dict(PyObject* row, PyObject* numeric_keys, PyObject* numeric_field_ids, PyObject* string_keys,
                        PyObject* string_field_ids) {
        norldb4py::pushFromDict($self, row, numeric_keys, numeric_field_ids, string_keys, string_field_ids);
    }
    void push_from_dict_fc(PyObject* numeric_keys, PyObject* numeric_field_ids, PyObject* string_keys,
                           PyObject* string_field_ids, PyObject* counter, PyObject* row) {
        norldb4py::pushFromDictCounted($self, numeric_keys, numeric_field_ids, string_keys, string_field_ids,
                                       counter, row);
    }
    void push_many_from_dicts_fc(PyObject* numeric_keys, PyObject* numeric_field_ids, PyObject* string_keys,
                                 PyObject* string_field_ids, PyObject* counter, PyObject* rows) {
        norldb4py::pushManyFromDictsCounted($self, numeric_keys, numeric_field_ids, string_keys, string_field_ids,
                                            counter, rows);
    }
    void set_string_column_from_sequence(unsigned int field, PyObject* texts) {
        norldb4py::setStringColumnFromSequence($self, field, texts);
    }
    void set_string_column_bulk(unsigned int field, PyObject* offsets, PyObject* data) {
        norldb4py::setStringColumnBulk($self, field, offsets, data);
    }
    void set_numeric_column_bulk(unsigned int field, PyObject* values) {
        norldb4py::setNumericColumnBulk($self, field, values);
    }
    void set_field_list_numeric(unsigned int field, PyObject* values) {
        norldb4py::setFieldListNumeric($self, field, values);
    }
}
