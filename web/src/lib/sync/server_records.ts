// Reading the server's records at the boundary: each record has one reader that
// answers a typed value or refuses the record with a text naming what was wrong,
// so no value of an unexpected shape travels further into the page.

/** A server record that does not have the shape the page reads. */
export class RecordShapeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "RecordShapeError";
  }
}

type Fields = Record<string, unknown>;

/** The value as an object of fields, or a refusal naming the record. */
export function record_fields(value: unknown, record: string): Fields {
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new RecordShapeError(`The server's ${record} is not a record.`);
  }
  return value as Fields;
}

function refuse(record: string, key: string, kind: string): never {
  throw new RecordShapeError(`The server's ${record} has a "${key}" that is not ${kind}.`);
}

/** A text field; refused when missing or not text. */
export function text_field(fields: Fields, key: string, record: string): string {
  const value = fields[key];
  return typeof value === "string" ? value : refuse(record, key, "text");
}

/** A text field that may be missing or null (answered as null); any other type is refused. */
export function optional_text_field(fields: Fields, key: string, record: string): string | null {
  const value = fields[key];
  if (value === undefined || value === null) return null;
  return typeof value === "string" ? value : refuse(record, key, "text");
}

/** A finite number; refused when missing or anything else. */
export function number_field(fields: Fields, key: string, record: string): number {
  const value = fields[key];
  return typeof value === "number" && Number.isFinite(value) ? value : refuse(record, key, "a number");
}

/** A finite number that may be missing or null (answered as `missing`); any other type is refused. */
export function optional_number_field<T>(fields: Fields, key: string, record: string, missing: T): number | T {
  const value = fields[key];
  if (value === undefined || value === null) return missing;
  return number_field(fields, key, record);
}

/** A true/false field that may be missing (answered as `missing`); any other type is refused. */
export function bool_field(fields: Fields, key: string, record: string, missing: boolean): boolean {
  const value = fields[key];
  if (value === undefined) return missing;
  return typeof value === "boolean" ? value : refuse(record, key, "true or false");
}
