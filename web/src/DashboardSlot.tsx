// What covers the feed while `dash` is in the address: tickets and reviews.

export interface DashboardSlotProps {
  onClose: () => void;
  /** Leaves the dashboard and opens the session as a new history entry. */
  onOpenSession: (id: string) => void;
  onError: (text: string) => void;
}

export function DashboardSlot({ onClose }: DashboardSlotProps) {
  return (
    <section className="dash">
      <button type="button" className="ghost dash__back" title="назад к ленте" onClick={onClose}>
        ← назад
      </button>
    </section>
  );
}
