export interface TestSyncServer {
  url: string;
  control(path: string, body?: unknown, method?: string): Promise<any>;
  close(): Promise<void>;
}
export function start_test_sync_server(): Promise<TestSyncServer>;
