/** The right side of a recent-record row: its length (or "running") and whether the server has it. */
export function RecordValue({ length, synced }: { length: string; synced: boolean }) {
  return (
    <div className="list__value">
      {length}{" "}
      <span className={synced ? "tag tag--synced" : "tag"}>{synced ? "synced" : "local"}</span>
    </div>
  );
}
