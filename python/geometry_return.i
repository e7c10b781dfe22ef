// The geometry sink interface. Imported, not wrapped: Python has no class for
// it, but GeometryUtils is accepted wherever a `ky::GeometryReturn *` is
// expected.
namespace ky {

class GeometryReturn {
public:
    typedef ky::GeometryPartEnum GeometryPartEnum;
    virtual ~GeometryReturn();
    virtual bool begin(const double box[4]) = 0;
    virtual void returnGeomrtryPart(GeometryPartEnum type, point2_t* points, int count) = 0;
    virtual void end() = 0;
};

} // namespace ky
