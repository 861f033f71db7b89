// Field objects: one per column of a dataset, bound to a field definition by name, each
// class reading and writing its value family in the engine's stored form inside the
// dataset's record buffers.
//
// Thread contract: main thread only, with their dataset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component.h"
#include "date_utils.h"
#include "field_type.h"
#include "stream.h"
#include "variant.h"

namespace ostrim {

class TDataSet;

enum class TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };
enum class TAlignment : uint8_t { taLeftJustify, taRightJustify, taCenter };

class TField : public TComponent {
  public:
    using TFieldNotifyEvent = std::function<void(TField&)>;

    TField(TComponent* owner, TFieldType type, int size = 0);
    ~TField() override;

    TDataSet* DataSet() const noexcept { return dataSet_; }
    // Adds the field to the dataset's fields (closed dataset only), or takes it out.
    void SetDataSet(TDataSet* dataSet);

    const std::string& FieldName() const noexcept { return fieldName_; }
    void SetFieldName(std::string_view name) { fieldName_ = name; }
    TFieldKind FieldKind = TFieldKind::fkData;
    TFieldType DataType() const noexcept { return dataType_; }
    int Size() const noexcept { return size_; }
    void SetSize(int size) noexcept { size_ = size; }
    int FieldNo() const noexcept { return fieldNo_; }
    // Where a calculated field's has-value byte stands in the calculated part.
    int Offset() const noexcept { return offset_; }
    bool Required = false;
    bool ReadOnly = false;
    bool Visible = true;
    std::string Origin;
    const std::string& DisplayLabel() const noexcept {
        return displayLabel_.empty() ? fieldName_ : displayLabel_;
    }
    void SetDisplayLabel(std::string_view label) { displayLabel_ = label; }
    const std::string& DisplayName() const noexcept { return DisplayLabel(); }
    int DisplayWidth() const noexcept { return displayWidth_ > 0 ? displayWidth_ : DefaultWidth(); }
    void SetDisplayWidth(int width) noexcept { displayWidth_ = width; }
    TAlignment Alignment = TAlignment::taLeftJustify;
    TFieldNotifyEvent OnValidate;
    TFieldNotifyEvent OnChange;
    bool IsCalculated() const noexcept {
        return FieldKind == TFieldKind::fkCalculated || FieldKind == TFieldKind::fkLookup;
    }
    // A request the bound control hears (deFocusControl).
    void FocusControl();
    // A lookup field (fkLookup): the value of LookupResultField in the record of
    // LookupDataSet whose LookupKeyFields equal this dataset's KeyFields (";"-separated,
    // in order); Null while a key field is Null, nothing matches or LookupDataSet is closed.
    TDataSet* LookupDataSet = nullptr;
    std::string KeyFields, LookupKeyFields, LookupResultField;

    // Bytes of the value in a record buffer, after the has-value byte where there is one.
    virtual int DataSize() const = 0;
    bool IsNull() const;
    virtual void Clear();
    // The value as it was read (before this edit), and as it now is.
    TVariant OldValue() const;
    TVariant NewValue() const { return Value(); }

    virtual TVariant Value() const = 0;
    virtual void SetValue(const TVariant& value) = 0;
    virtual std::string AsString() const;
    virtual int32_t AsInteger() const;
    virtual int64_t AsLargeInt() const;
    virtual bool AsBoolean() const;
    virtual double AsFloat() const;
    virtual TDateTime AsDateTime() const;
    virtual std::vector<uint8_t> AsBytes() const;
    void SetAsString(std::string_view v) { SetValue(TVariant::String(std::string(v))); }
    void SetAsInteger(int32_t v) { SetValue(TVariant::Integer(v)); }
    void SetAsLargeInt(int64_t v) { SetValue(TVariant::Integer(v)); }
    void SetAsBoolean(bool v) { SetValue(TVariant::Boolean(v)); }
    void SetAsFloat(double v) { SetValue(TVariant::Float(v)); }
    void SetAsDateTime(TDateTime v) { SetValue(TVariant::DateTime(v)); }
    void SetAsBytes(std::vector<uint8_t> v) { SetValue(TVariant::Bytes(std::move(v))); }

    // The dataset's binding: storage size and number from the cursor, calculated offset.
    void Bind(int fieldNo, int size, int offset) noexcept {
        fieldNo_ = fieldNo;
        if (size > 0) size_ = size;
        offset_ = offset;
    }

    // Where the dataset finds the value in its records (a cursor's column position).
    int Position() const noexcept { return position_; }
    void SetPosition(int position) noexcept { position_ = position; }

  protected:
    // The stored bytes into dest (DataSize long); false for a null value.
    bool GetData(uint8_t* dest) const;
    // Stores the bytes (nullptr: null) in the record the dataset's state works on.
    void SetData(const uint8_t* src);
    virtual int DefaultWidth() const { return 10; }
    [[noreturn]] void ConversionError(std::string_view value) const;
    [[noreturn]] void AccessError() const;

    friend class TDataSet;

  private:
    TDataSet* dataSet_ = nullptr;
    std::string fieldName_;
    std::string displayLabel_;
    TFieldType dataType_;
    int size_;
    int fieldNo_ = 0;
    int offset_ = 0;
    int position_ = 0;
    int displayWidth_ = 0;
    // KeyFields resolved when the dataset binds its fields.
    std::vector<TField*> lookupKeys_;
};

// ---- text -----------------------------------------------------------------------------------
class TStringField : public TField {
  public:
    explicit TStringField(TComponent* owner, int size = 20, TFieldType type = TFieldType::ftString)
        : TField(owner, type, size) {}
    int DataSize() const override { return Size() + 1; }
    TVariant Value() const override;
    void SetValue(const TVariant& value) override;
    std::string AsString() const override;

  protected:
    int DefaultWidth() const override { return Size(); }
};
class TFixedCharField : public TStringField {
  public:
    explicit TFixedCharField(TComponent* owner, int size = 20)
        : TStringField(owner, size, TFieldType::ftFixedChar) {}
};

// ---- whole numbers: the stored width and signedness make the class ----------------------------
class TIntegerFieldBase : public TField {
  public:
    TIntegerFieldBase(TComponent* owner, TFieldType type, int bytes, bool isSigned)
        : TField(owner, type), bytes_(bytes), signed_(isSigned) {
        Alignment = TAlignment::taRightJustify;
    }
    int DataSize() const override { return bytes_; }
    TVariant Value() const override;
    void SetValue(const TVariant& value) override;
    int32_t AsInteger() const override;
    int64_t AsLargeInt() const override;

  private:
    bool Read(int64_t& out) const;
    int bytes_;
    bool signed_;
};
class TSmallintField : public TIntegerFieldBase {
  public:
    explicit TSmallintField(TComponent* owner)
        : TIntegerFieldBase(owner, TFieldType::ftSmallint, 2, true) {}
};
class TIntegerField : public TIntegerFieldBase {
  public:
    explicit TIntegerField(TComponent* owner, TFieldType type = TFieldType::ftInteger)
        : TIntegerFieldBase(owner, type, 4, true) {}
};
class TWordField : public TIntegerFieldBase {
  public:
    explicit TWordField(TComponent* owner)
        : TIntegerFieldBase(owner, TFieldType::ftWord, 2, false) {}
};
class TAutoIncField : public TIntegerField {
  public:
    explicit TAutoIncField(TComponent* owner) : TIntegerField(owner, TFieldType::ftAutoInc) {}
};
class TLargeintField : public TIntegerFieldBase {
  public:
    explicit TLargeintField(TComponent* owner)
        : TIntegerFieldBase(owner, TFieldType::ftLargeint, 8, true) {}
};

class TBooleanField : public TField {
  public:
    explicit TBooleanField(TComponent* owner) : TField(owner, TFieldType::ftBoolean) {}
    int DataSize() const override { return 2; }
    TVariant Value() const override;
    void SetValue(const TVariant& value) override;
    bool AsBoolean() const override;

  protected:
    int DefaultWidth() const override { return 5; }
};

class TFloatField : public TField {
  public:
    explicit TFloatField(TComponent* owner, TFieldType type = TFieldType::ftFloat)
        : TField(owner, type) {
        Alignment = TAlignment::taRightJustify;
    }
    int DataSize() const override { return 8; }
    TVariant Value() const override;
    void SetValue(const TVariant& value) override;
    double AsFloat() const override;
};
class TCurrencyField : public TFloatField {
  public:
    explicit TCurrencyField(TComponent* owner) : TFloatField(owner, TFieldType::ftCurrency) {}
};

// Size is the number of decimal places.
class TBCDField : public TField {
  public:
    explicit TBCDField(TComponent* owner, int size = 4) : TField(owner, TFieldType::ftBCD, size) {
        Alignment = TAlignment::taRightJustify;
    }
    int DataSize() const override { return 34; }
    TVariant Value() const override;
    void SetValue(const TVariant& value) override;
    int Precision = 32;
};

// ---- dates and times ---------------------------------------------------------------------------
class TDateTimeField : public TField {
  public:
    explicit TDateTimeField(TComponent* owner, TFieldType type = TFieldType::ftDateTime)
        : TField(owner, type) {}
    int DataSize() const override { return DataType() == TFieldType::ftDateTime ? 8 : 4; }
    TVariant Value() const override;
    void SetValue(const TVariant& value) override;
    TDateTime AsDateTime() const override;

  protected:
    int DefaultWidth() const override { return 18; }
};
class TDateField : public TDateTimeField {
  public:
    explicit TDateField(TComponent* owner) : TDateTimeField(owner, TFieldType::ftDate) {}
};
class TTimeField : public TDateTimeField {
  public:
    explicit TTimeField(TComponent* owner) : TDateTimeField(owner, TFieldType::ftTime) {}
};

// ---- bytes -------------------------------------------------------------------------------------
class TBytesField : public TField {
  public:
    explicit TBytesField(TComponent* owner, int size = 16, TFieldType type = TFieldType::ftBytes)
        : TField(owner, type, size) {}
    int DataSize() const override { return Size(); }
    TVariant Value() const override;
    void SetValue(const TVariant& value) override;
};
class TVarBytesField : public TBytesField {
  public:
    explicit TVarBytesField(TComponent* owner, int size = 16)
        : TBytesField(owner, size, TFieldType::ftVarBytes) {}
};

// A BLOB's value is read whole through the dataset (the record holds only its place).
class TBlobField : public TField {
  public:
    explicit TBlobField(TComponent* owner, TFieldType type = TFieldType::ftBlob)
        : TField(owner, type) {}
    int DataSize() const override { return 8; }
    TVariant Value() const override;
    void SetValue(const TVariant& value) override;
    std::string AsString() const override;
    void Clear() override;
    // A stream wrote the value during this edit (it stays open in the cursor for the post).
    bool Modified = false;
    int32_t BlobSize() const;
    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream) const;
    void LoadFromFile(const std::string& path);
    void SaveToFile(const std::string& path) const;
    // Replaces the value by bytes, through a writing stream.
    void SetBytes(const void* data, size_t size);
    bool IsText() const noexcept {
        return DataType() == TFieldType::ftMemo || DataType() == TFieldType::ftFmtMemo;
    }
};
class TMemoField : public TBlobField {
  public:
    explicit TMemoField(TComponent* owner, TFieldType type = TFieldType::ftMemo)
        : TBlobField(owner, type) {}
};
class TFmtMemoField : public TMemoField {
  public:
    explicit TFmtMemoField(TComponent* owner) : TMemoField(owner, TFieldType::ftFmtMemo) {}
};
class TGraphicField : public TBlobField {
  public:
    explicit TGraphicField(TComponent* owner) : TBlobField(owner, TFieldType::ftGraphic) {}
};

// The field class of a type; none for a type no field holds.
std::unique_ptr<TField> CreateFieldOfType(TComponent* owner, TFieldType type, int size);

}  // namespace ostrim
